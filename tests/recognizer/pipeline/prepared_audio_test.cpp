#include "pipeline/prepared_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "features/log_mel.h"
#include "param_name.h"
#include "recognizer/recognizer.h"
#include "temp_folder.h"

namespace recognizer::pipeline {
namespace {

constexpr int64_t kRate = 16000;

// 75 s of tones and noise whose loudness changes every few seconds, with quiet gaps, and values
// off the 16-bit grid so that the rounding to it matters.
std::vector<float> test_signal(int64_t seconds = 75) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t second = static_cast<int64_t>(i) / kRate;
    const float loudness = second % 7 >= 5 ? 0.001f : 0.05f * static_cast<float>(1 + second % 5);
    const double t = static_cast<double>(i) / kRate;
    out[i] =
        loudness *
        (static_cast<float>(std::sin(2 * std::numbers::pi * (180.0 + 40.0 * (second % 3)) * t)) +
         0.3f * noise(random));
  }
  return out;
}

std::vector<float> on_pcm_grid(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (float x : samples)
    out.push_back(static_cast<float>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L)) /
                  32768.0f);
  return out;
}

// The features of the whole kept audio at once, as the windows must see them.
features::LogMel whole_features(std::span<const float> samples,
                                std::span<const vad::SpeechChunk> chunks, bool filtered) {
  const std::vector<float> grid = on_pcm_grid(samples);
  return features::log_mel_spectrogram(filtered ? vad::collect_chunks(grid, chunks) : grid);
}

void expect_same_windows(PreparedAudio& prepared, const features::LogMel& reference,
                         const std::vector<std::pair<int64_t, int64_t>>& requests) {
  ASSERT_EQ(prepared.frames, reference.frames());
  ASSERT_EQ(prepared.max_log10, reference.max_log10());
  for (const auto& [seek, count] : requests) {
    SCOPED_TRACE("window at " + std::to_string(seek) + " of " + std::to_string(count));
    const std::vector<float> expected = reference.window(seek, count);
    const std::vector<float> got = prepared.window(seek, count);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
  }
}

// Windows in the order the window loop asks for them (forwards, overlapping, skipping), then a
// step back, then the end with the frame only language detection sees.
std::vector<std::pair<int64_t, int64_t>> requests_for(int64_t frames) {
  const int64_t content = frames - 1;
  const int64_t near_end = std::max<int64_t>(0, content - 2000);
  return {{0, std::min<int64_t>(3000, frames)},
          {0, 3000},
          {2480, 3000},
          {2990, 3000},
          {9000, 3000},
          {4100, 1200},
          {near_end, 2000},
          {near_end, 3000},
          {content, 3000},
          {frames + 10, 3000},
          {1, 2999}};
}

// Our signal detector when `on`, else no filtering.
std::optional<VoiceFilter> signal_filter_if(bool on) {
  return on ? std::optional(VoiceFilter{}) : std::nullopt;
}

struct Case {
  const char* name;
  bool filtered;
  std::vector<vad::SpeechChunk> chunks;
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class StreamedWindows : public ::testing::TestWithParam<Case> {};

TEST_P(StreamedWindows, EqualWindowsOfTheWholeFeatures) {
  const Case& c = GetParam();
  const std::vector<float> samples = test_signal();
  PreparedAudio prepared =
      c.filtered ? prepare_samples(samples, c.chunks) : prepare_samples(samples, std::nullopt);
  EXPECT_EQ(prepared.samples, static_cast<int64_t>(samples.size()));
  EXPECT_EQ(prepared.chunks, c.chunks);
  const features::LogMel reference = whole_features(samples, c.chunks, c.filtered);
  expect_same_windows(prepared, reference, requests_for(reference.frames()));
}

INSTANTIATE_TEST_SUITE_P(
    Audio, StreamedWindows,
    ::testing::Values(
        Case{"whole", false, {}},
        // Joins at frames 2437.5 and 4937.5 of the kept audio, inside the windows asked for.
        Case{"chunks", true, {{1000, 391000}, {440000, 840000}, {900000, 1150000}}},
        Case{"nothing_kept", true, {}}),
    zt::test::NameOfCase());

TEST(StreamedWindows, DetectedSpeechEqualsTheWholeFeatures) {
  const std::vector<float> samples = test_signal();
  PreparedAudio prepared = prepare_samples(samples, VoiceFilter{});
  ASSERT_GT(prepared.chunks.size(), 1u);
  EXPECT_LT(prepared.kept_samples, prepared.samples);
  const features::LogMel reference = whole_features(samples, prepared.chunks, true);
  expect_same_windows(prepared, reference, requests_for(reference.frames()));
}

void write_wav(const std::filesystem::path& file, std::span<const float> samples) {
  const auto put = [](std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  put(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, data_bytes, 4);
  for (float x : samples)
    put(out, static_cast<uint32_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L)), 2);
}

TEST(StreamedWindows, FileGivesTheWindowsOfItsSamples) {
  app::test::TempFolder folder;
  const auto file = folder.path() / "запись 1.wav";
  const std::vector<float> samples = test_signal(40);
  write_wav(file, samples);
  for (bool vad_filter : {false, true}) {
    SCOPED_TRACE(vad_filter ? "filtered" : "whole");
    PreparedAudio from_file = prepare_audio(file, signal_filter_if(vad_filter));
    PreparedAudio in_memory = prepare_samples(samples, signal_filter_if(vad_filter));
    EXPECT_EQ(from_file.chunks, in_memory.chunks);
    const features::LogMel reference = whole_features(samples, in_memory.chunks, vad_filter);
    expect_same_windows(from_file, reference, requests_for(reference.frames()));
  }
}

TEST(StreamedWindows, FileChangedAfterPreparingIsReported) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let a file that is being read be replaced";
#else
  app::test::TempFolder folder;
  const auto file = folder.path() / "запись.wav";
  const std::vector<float> samples = test_signal(40);
  for (int64_t new_length : {int64_t{20} * kRate, int64_t{60} * kRate}) {
    SCOPED_TRACE(new_length);
    write_wav(file, samples);
    PreparedAudio prepared = prepare_audio(file, std::nullopt);
    prepared.window(0, 3000);
    // Saved over as editors do: the reading under way keeps the old file to its end.
    write_wav(folder.path() / "new.wav", test_signal(new_length / kRate));
    std::filesystem::rename(folder.path() / "new.wav", file);
    EXPECT_NO_THROW(prepared.window(prepared.content_frames() - 10, 3000));
    try {
      // A step back reads the file again, now with its new length.
      prepared.window(0, 3000);
      prepared.window(prepared.content_frames() - 10, 3000);
      FAIL() << "the changed file went unnoticed";
    } catch (const RecognizerError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("«" + file.string() + "»"), std::string::npos) << message;
      EXPECT_NE(message.find("изменился"), std::string::npos) << message;
    }
  }
#endif
}

// Audio one second longer on each reading, as a recording still being written.
class GrowingSource : public AudioSource {
 public:
  std::unique_ptr<Reader> open() const override {
    const auto seconds = static_cast<int64_t>(10 + readings_.size());
    readings_.push_back(memory_source(std::span(samples_).first(kRate * seconds)));
    return readings_.back()->open();
  }
  std::string name() const override { return "«растущий.wav»"; }

 private:
  std::vector<float> samples_ = test_signal(20);
  mutable std::vector<std::unique_ptr<AudioSource>> readings_;
};

TEST(StreamedWindows, LengthChangingBetweenPassesIsReported) {
  for (bool vad_filter : {false, true}) {
    SCOPED_TRACE(vad_filter);
    try {
      PreparedAudio prepared =
          prepare_source(std::make_shared<GrowingSource>(), signal_filter_if(vad_filter));
      prepared.window(0, 3000);
      FAIL() << "the changed length went unnoticed";
    } catch (const RecognizerError& e) {
      EXPECT_NE(std::string(e.what()).find("«растущий.wav»"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace recognizer::pipeline
