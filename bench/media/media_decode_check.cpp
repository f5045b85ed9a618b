// media_decode_check FILE: decodes the audio of FILE as the recogniser hears it and prints
// "ok <samples at 16 kHz> <damaged parts skipped>" or "error <message>". Exit code 0 either way,
// 2 on bad usage.

#include <exception>
#include <iostream>
#include <span>
#include <vector>

#include "media/audio_decoder.h"
#include "transcriber_core/utf8_path.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: media_decode_check FILE\n";
    return 2;
  }
  try {
    recognizer::media::AudioDecoder decoder(transcriber_core::path_from_utf8(argv[1]));
    std::vector<float> block(1 << 16);
    while (decoder.read(block) == block.size()) {
    }
    std::cout << "ok " << decoder.samples_read() << " " << decoder.skipped_damaged() << "\n";
  } catch (const std::exception& failure) {
    std::cout << "error " << failure.what() << "\n";
  }
  return 0;
}
