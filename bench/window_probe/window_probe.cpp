// Runs one 30 s window through the network and writes what another engine can be compared with:
// the encoder's output and the logits of every decoder step along a given token path, as raw
// little-endian float32 files (scripts/reference/window_probe.py drives it).
//
//   window_probe --model DIR --mel FILE [--float32] [--threads N] --prompt ID,ID,...
//                [--path ID,ID,...] --out DIR
//
// FILE holds the window's log-mel features, [bands × 3000] float32. The prompt is the decoder's
// start (previous text, start of transcript, language, task); the logits after it are the first
// row of logits.f32, then one row after each token of the path.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/whisper_weights.h"
#include "whisper/whisper_network.h"

namespace {

std::vector<int32_t> parse_ids(const std::string& text) {
  std::vector<int32_t> ids;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) ids.push_back(static_cast<int32_t>(std::stol(item)));
  return ids;
}

std::vector<float> read_floats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::vector<float> values(std::filesystem::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

void write_floats(const std::filesystem::path& file, const float* data, size_t count) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(count * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path model, mel_file, out;
  std::string prompt, path;
  bool float32 = false;
  int threads = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--float32")
      float32 = true;
    else if (arg == "--model" && has_value)
      model = argv[++i];
    else if (arg == "--mel" && has_value)
      mel_file = argv[++i];
    else if (arg == "--out" && has_value)
      out = argv[++i];
    else if (arg == "--prompt" && has_value)
      prompt = argv[++i];
    else if (arg == "--path" && has_value)
      path = argv[++i];
    else if (arg == "--threads" && has_value)
      threads = std::atoi(argv[++i]);
  }
  if (model.empty() || mel_file.empty() || out.empty() || prompt.empty()) {
    std::fprintf(stderr,
                 "usage: window_probe --model DIR --mel FILE [--float32] [--threads N] "
                 "--prompt IDS [--path IDS] --out DIR\n");
    return 2;
  }
  try {
    using recognizer::model::ComputeType;
    auto folder = recognizer::model::load_whisper_folder(
        model, float32 ? ComputeType::float32 : ComputeType::int8);
    recognizer::whisper::WhisperNetwork network(std::move(folder.weights), threads);
    const std::vector<float> mel = read_floats(mel_file);
    if (mel.size() != static_cast<size_t>(network.n_mels()) * 3000)
      throw std::runtime_error("the features are not one window of the model's bands");
    const auto window = network.encode(mel);
    const auto encoded = recognizer::whisper::WhisperNetwork::encoder_output(*window);
    write_floats(out / "encoder.f32", encoded.data(), encoded.size());

    const std::vector<int32_t> start = parse_ids(prompt);
    const std::vector<int32_t> steps = parse_ids(path);
    const auto vocab = static_cast<size_t>(network.vocab_size());
    std::vector<float> logits((steps.size() + 1) * vocab);
    auto decoder = network.decoder(*window);
    decoder->start(start, -1, std::span<float>(logits.data(), vocab), {});
    for (size_t s = 0; s < steps.size(); ++s) {
      decoder->step(std::span<const int32_t>(&steps[s], 1),
                    std::span<float>(logits.data() + (s + 1) * vocab, vocab));
    }
    write_floats(out / "logits.f32", logits.data(), logits.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
