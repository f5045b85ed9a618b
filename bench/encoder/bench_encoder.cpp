// Speed of the Whisper network on a model with the real "small" dimensions and random weights,
// int8: load time, resident memory, one 30 s window through the encoder, one decoder step with
// 5 beams at about 100 tokens of context, and the share of each spent in the dense products.
//
//   bench_encoder [--threads N] [--model DIR] [--runs N] [--float32]
//                 [--cpu-level portable|avx2|avx512]
// --cpu-level caps our own vector kernels (oneDNN's choice is capped by its DNNL_MAX_CPU_ISA).
// Without --model a float16 model folder is generated once under the system temp folder.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernels/conv1d.h"
#include "kernels/cpu_level.h"
#include "model/whisper_weights.h"
#include "tools/make-test-model/test_model.h"
#include "whisper/whisper_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using recognizer::model::ComputeType;
using recognizer::whisper::WhisperNetwork;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the whole process: on a machine shared with other work it shows the cost that
// wall-clock time hides behind waiting for a core.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 != 0 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Resident and peak resident memory of this process in MB (Linux process status).
std::pair<double, double> resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0.0, peak = 0.0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, peak};
}

// The matrix products one encoder pass makes (the convolutions of the stem included), replayed
// alone.
double encoder_products_seconds(WhisperNetwork& network) {
  const auto& dims = network.dims();
  auto& context = network.context();
  const int64_t positions = dims.n_audio_ctx;
  const size_t widest = static_cast<size_t>(std::max(3 * dims.d_model, dims.ffn_dim));
  std::vector<float> in(static_cast<size_t>(2 * positions) * widest, 0.5f);
  std::vector<float> out(in.size(), 0.5f);
  const auto start = Clock::now();
  const auto conv = [&](const recognizer::model::Conv1dWeights& c, int64_t stride) {
    recognizer::kernels::Conv1dArgs args;
    args.src = in.data();
    args.in_channels = c.in_channels;
    args.in_length = 2 * positions;
    args.weight = c.weight.data();
    args.bias = c.bias.data();
    args.out_channels = c.out_channels;
    args.kernel = c.kernel_size;
    args.stride = stride;
    args.dst = out.data();
    recognizer::kernels::conv1d(context, args);
  };
  conv(network.loaded().stem().conv1(), 1);
  conv(network.loaded().stem().conv2(), 2);
  for (const auto& layer : network.loaded().encoder_layers()) {
    layer.self_attention.qkv().apply(context, in.data(), positions, out.data());
    layer.self_attention.out().apply(context, in.data(), positions, out.data());
    layer.ffn.fc1().apply(context, in.data(), positions, out.data());
    layer.ffn.fc2().apply(context, out.data(), positions, in.data());
  }
  return seconds_since(start);
}

double decoder_products_seconds(WhisperNetwork& network, int64_t beams) {
  const auto& dims = network.dims();
  auto& context = network.context();
  std::vector<float> in(static_cast<size_t>(beams * dims.ffn_dim), 0.5f);
  std::vector<float> out(static_cast<size_t>(beams * dims.n_vocab));
  const auto start = Clock::now();
  for (const auto& layer : network.loaded().decoder_layers()) {
    layer.self_attention.qkv().apply(context, in.data(), beams, out.data());
    layer.self_attention.out().apply(context, in.data(), beams, out.data());
    layer.cross_attention.query().apply(context, in.data(), beams, out.data());
    layer.cross_attention.out().apply(context, in.data(), beams, out.data());
    layer.ffn.fc1().apply(context, in.data(), beams, out.data());
    layer.ffn.fc2().apply(context, in.data(), beams, out.data());
  }
  network.loaded().output().projection().apply(context, in.data(), beams, out.data());
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  int runs = 5;  // at least 1
  bool float32 = false;
  std::filesystem::path model_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--model" && i + 1 < argc)
      model_dir = argv[++i];
    else if (arg == "--float32")
      float32 = true;
    else if (arg == "--cpu-level" && i + 1 < argc) {
      const auto level = recognizer::kernels::cpu_level_named(argv[++i]);
      recognizer::kernels::limit_cpu_level(
          level.value_or(recognizer::kernels::CpuLevel::avx512_vnni));
    }
  }
  if (model_dir.empty()) {
    model_dir = std::filesystem::temp_directory_path() / "zt_bench_small_random";
    if (!std::filesystem::exists(model_dir / "model.bin")) {
      std::printf("writing a small-dimension random model to %s\n", model_dir.string().c_str());
      recognizer::test_model::TestModelOptions options;
      options.dims = recognizer::test_model::small_dims();
      options.seed = 4321;
      recognizer::test_model::write_test_model(model_dir, options);
    }
  }

  auto start = Clock::now();
  auto folder = recognizer::model::load_whisper_folder(
      model_dir, float32 ? ComputeType::float32 : ComputeType::int8);
  const double load_seconds = seconds_since(start);
  const auto [rss_loaded, peak_loaded] = resident_mb();
  std::printf("threads %d, %s; load %.2f s, RSS after load %.0f MB (peak %.0f MB)\n", threads,
              float32 ? "float32" : "int8", load_seconds, rss_loaded, peak_loaded);

  WhisperNetwork network(std::move(folder.weights), threads);
  std::vector<float> mel(static_cast<size_t>(network.n_mels()) * 3000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> feature(-0.6f, 1.3f);
  for (auto& v : mel) v = feature(rng);

  auto window = network.encode(mel);  // warm-up: primitives, scratch buffers
  std::vector<double> encode_times, encode_cpu;
  for (int r = 0; r < runs; ++r) {
    start = Clock::now();
    const double cpu = process_cpu_seconds();
    window = network.encode(mel);
    encode_times.push_back(seconds_since(start));
    encode_cpu.push_back(process_cpu_seconds() - cpu);
  }
  std::vector<double> product_times, product_cpu;
  for (int r = 0; r < std::max(1, runs / 2); ++r) {
    const double cpu = process_cpu_seconds();
    product_times.push_back(encoder_products_seconds(network));
    product_cpu.push_back(process_cpu_seconds() - cpu);
  }
  const double encode = median(encode_times);
  std::printf(
      "encoder, one 30 s window: median %.3f s of %d (min %.3f, max %.3f); dense "
      "products %.3f s = %.0f %%\n",
      encode, runs, *std::min_element(encode_times.begin(), encode_times.end()),
      *std::max_element(encode_times.begin(), encode_times.end()), median(product_times),
      100.0 * median(product_times) / encode);
  std::printf("  process CPU time: encoder %.3f s, dense products %.3f s = %.0f %%\n",
              median(encode_cpu), median(product_cpu),
              100.0 * median(product_cpu) / median(encode_cpu));

  const int beams = 5;
  const int vocab = network.vocab_size();
  std::vector<float> logits(static_cast<size_t>(beams) * vocab);
  auto decoder = network.decoder(*window);  // computes the cross-attention keys/values
  const std::vector<int32_t> prompt = {50258, 50263, 50359};
  decoder->start(prompt, 0, std::span(logits).first(static_cast<size_t>(vocab)), {});
  decoder->reorder(std::vector<int32_t>(beams, 0));
  // Beam search keeps some hypotheses and duplicates others every step; reorder that way.
  const std::vector<int32_t> parents = {0, 0, 1, 2, 2};
  std::vector<int32_t> tokens(beams);
  std::vector<double> step_times, step_cpu;
  for (int step = 0; step < 130; ++step) {
    for (int b = 0; b < beams; ++b) tokens[static_cast<size_t>(b)] = 400 + (step * 7 + b) % 5000;
    start = Clock::now();
    const double cpu = process_cpu_seconds();
    decoder->step(tokens, logits);
    decoder->reorder(parents);
    if (step >= 90) {
      step_times.push_back(seconds_since(start));
      step_cpu.push_back(process_cpu_seconds() - cpu);
    }
  }
  std::vector<double> decoder_products, decoder_products_cpu;
  for (int r = 0; r < 20; ++r) {
    const double cpu = process_cpu_seconds();
    decoder_products.push_back(decoder_products_seconds(network, beams));
    decoder_products_cpu.push_back(process_cpu_seconds() - cpu);
  }
  const double step = median(step_times);
  std::printf(
      "decoder step, %d beams, context 93-133 tokens: median %.2f ms of %zu (min %.2f); "
      "dense products %.2f ms = %.0f %%\n",
      beams, 1e3 * step, step_times.size(),
      1e3 * *std::min_element(step_times.begin(), step_times.end()), 1e3 * median(decoder_products),
      100.0 * median(decoder_products) / step);
  std::printf("  process CPU time: step %.2f ms, dense products %.2f ms = %.0f %%\n",
              1e3 * median(step_cpu), 1e3 * median(decoder_products_cpu),
              100.0 * median(decoder_products_cpu) / median(step_cpu));
  const auto [rss_end, peak_end] = resident_mb();
  std::printf("RSS at the end %.0f MB, peak %.0f MB\n", rss_end, peak_end);
  return 0;
}
