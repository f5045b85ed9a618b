// Media files as outside input, decoded from memory the way the recogniser decodes a file: the
// container is opened over the bytes, the audio decoded, resampled and read to its end. A
// RecognizerError is the expected refusal of a file without usable audio.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio_decoder.h"
#include "recognizer/recognizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    recognizer::media::AudioDecoder decoder(std::span<const uint8_t>(data, size), "fuzz");
    std::vector<float> block(1 << 14);
    while (decoder.read(block) == block.size()) {
    }
  } catch (const recognizer::RecognizerError&) {
  }
  return 0;
}
