// Both programs, started many times as a user or a script starts them, must end by themselves
// with status 0 once their work is done: a program that hangs or crashes on its way out keeps its
// files locked and breaks the scripts that wait for it. A hang shows as the test's timeout.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "environment.h"
#include "scoped_data_root.h"
#include "temp_folder.h"
#include "tools/make-test-model/test_model.h"

namespace {

namespace fs = std::filesystem;

// Three seconds of a 16 kHz tone with a pause, as 16-bit PCM.
void write_tone(const fs::path& file) {
  constexpr int kRate = 16000;
  std::vector<int16_t> samples(3 * kRate);
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool pause = i > samples.size() / 3 && i < samples.size() / 2;
    samples[i] = pause ? 0
                       : static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 2 *
                                                              3.14159265358979 * 300 / kRate));
  }
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream out(file, std::ios::binary);
  const auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  put32(36 + bytes);
  out << "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(kRate);
  put32(kRate * 2);
  put16(2);
  put16(16);
  out << "data";
  put32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Twenty runs of the command-line program, four at a time, over int8 and float32 with the voice
// filter on and off: every one ends with 0.
TEST(ExitStress, CommandLineRunsAllEndWithZero) {
  app::test::TempFolder dir;
  recognizer::test_model::TestModelOptions model;
  model.seed = 5;
  recognizer::test_model::write_test_model(dir.path() / "model", model);
  write_tone(dir.path() / "tone.wav");
  const std::vector<std::vector<std::string>> variants = {
      {"--compute-type", "int8", "--vad", "signal"},
      {"--compute-type", "int8", "--no-vad"},
      {"--compute-type", "float32", "--vad", "signal"},
      {"--compute-type", "float32", "--no-vad"}};
  constexpr int kRuns = 20;
  constexpr int kTogether = 4;
  std::vector<int> status(kRuns, -2);
  for (int first = 0; first < kRuns; first += kTogether) {
    std::vector<std::thread> runs;
    for (int i = first; i < first + kTogether; ++i) {
      const fs::path out = dir.path() / ("out" + std::to_string(i));
      fs::create_directories(out);
      std::vector<std::string> args = variants[static_cast<size_t>(i) % variants.size()];
      for (const std::string& arg :
           {std::string("--language"), std::string("ru"), std::string("--model"),
            (dir.path() / "model").string(), std::string("--output-dir"), out.string(),
            (dir.path() / "tone.wav").string()})
        args.push_back(arg);
      runs.emplace_back([&status, i, args] {
        status[static_cast<size_t>(i)] = zt::test::run_program(ZT_TRANSCRIBE_EXE, args);
      });
    }
    for (auto& run : runs) run.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(status[static_cast<size_t>(i)], 0)
        << "run " << i << " (" << variants[static_cast<size_t>(i) % variants.size()][1] << ")";
    EXPECT_FALSE(fs::is_empty(dir.path() / ("out" + std::to_string(i)))) << "run " << i;
  }
}

// Ten starts of the window, each closed through its close event once it runs: each ends with 0.
TEST(ExitStress, WindowClosedAsAUserClosesItEndsWithZero) {
  app::test::TempFolder dir;
  const zt::test::ScopedDataRoot root(dir.path());
  const zt::test::ScopedEnvironmentVariable platform("QT_QPA_PLATFORM", "offscreen");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(zt::test::run_program(ZT_WINDOW_CLOSE_PROBE_EXE, {"300"}), 0) << "start " << i;
}

}  // namespace
