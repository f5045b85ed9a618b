// Model load time and resident memory: loads a model folder (by default a generated float16
// model with the real "small" dimensions) and reports wall time, VmRSS and VmHWM.
//
//   bench_load [--model DIR] [--compute int8|float32] [--repeat N]
//
// Without --model the folder is generated first, in a child process (this program again, with
// --generate), so that the generator's own memory does not count in this process's peak.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "child_process.h"
#include "model/whisper_weights.h"
#include "process_stats.h"
#include "tools/make-test-model/test_model.h"

namespace {

// Adds up the bytes the loaded weights hold, so that the resident memory printed beside them can
// be compared with what the model itself needs. main loads the same folder several times in one
// process and prints a line per load, while the figure for memory before loading is taken once.
// Generation is a separate mode of main, entered by its first argument.
size_t weight_bytes(const recognizer::model::WhisperWeights& w) {
  size_t total = 0;
  const auto dense = [&](const recognizer::model::DenseWeights& d) {
    // Quantized weights take one byte per element, the float arrays four, and an empty array adds
    // nothing. 1000 quantized weights with 10 scales and 10 biases count as 1000 + 4 * 20 = 1080
    // bytes.
    total += d.qweight.size() + 4 * (d.scale.size() + d.weight.size() + d.bias.size());
  };
  const auto norm = [&](const recognizer::model::LayerNormWeights& n) {
    total += 4 * (n.gamma.size() + n.beta.size());
  };
  for (const auto& l : w.encoder_layers) {
    norm(l.self_attention.layer_norm);
    dense(l.self_attention.qkv);
    dense(l.self_attention.out);
    norm(l.ffn.layer_norm);
    dense(l.ffn.fc1);
    dense(l.ffn.fc2);
  }
  for (const auto& l : w.decoder_layers) {
    norm(l.self_attention.layer_norm);
    dense(l.self_attention.qkv);
    dense(l.self_attention.out);
    norm(l.cross_attention.layer_norm);
    dense(l.cross_attention.query);
    dense(l.cross_attention.kv);
    dense(l.cross_attention.out);
    norm(l.ffn.layer_norm);
    dense(l.ffn.fc1);
    dense(l.ffn.fc2);
  }
  dense(w.token_embedding);
  total += 4 * (w.conv1.weight.size() + w.conv1.bias.size() + w.conv2.weight.size() +
                w.conv2.bias.size() + w.encoder_positions.size() + w.decoder_positions.size());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the flags are read, so the child writes the model and ends without measuring
  // anything.
  if (argc == 3 && std::string(argv[1]) == "--generate") {
    recognizer::test_model::TestModelOptions options;
    options.dims = recognizer::test_model::small_dims();
    options.dtype = recognizer::test_model::StorageType::float16;
    recognizer::test_model::write_test_model(argv[2], options);
    return 0;
  }
  std::filesystem::path model;
  std::string compute = "int8";
  int repeat = 3;
  // Reads flags and values in pairs; a last argument with no partner is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") model = argv[i + 1];
    if (flag == "--compute") compute = argv[i + 1];
    // Raised to at least 1, so 0 still gives one load.
    if (flag == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  if (model.empty()) {
    model = std::filesystem::temp_directory_path() / "zt_bench_load_small_f16";
    if (!std::filesystem::exists(model / "model.bin")) {
      std::cerr << "generating " << model << " (small dimensions, float16)...\n";
      // The child is started by full path; a relative argv[0] is resolved against the current
      // directory.
      const auto self = std::filesystem::absolute(argv[0]);
      if (zt::test::run_program(self, {"--generate", model.string()}) != 0) {
        std::cerr << "generation failed\n";
        return 1;
      }
    }
  }
  const auto type = recognizer::model::parse_compute_type(compute);
  // Taken once, before the first load, so each printed line compares with the same starting point.
  const double rss_before = bench::resident_mb();
  for (int run = 0; run < repeat; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // Lives until the end of the iteration: the memory figures below are read while the weights
    // are held, and they are released before the next load starts. The peak, by contrast, never
    // falls between loads.
    const auto folder = recognizer::model::load_whisper_folder(model, type);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "load %d: %.3f s  weights %.1f MB  VmRSS before %.1f MB, after %.1f MB  VmHWM %.1f MB\n",
        run + 1, seconds, static_cast<double>(weight_bytes(folder.weights)) / 1048576.0, rss_before,
        bench::resident_mb(), bench::peak_resident_mb());
  }
  return 0;
}
