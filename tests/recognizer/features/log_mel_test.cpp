#include "features/log_mel.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "media/audio_decoder.h"
#include "npy.h"

namespace recognizer::features {
namespace {

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(LogMel, MatchesTheReferenceFeaturesOfARealClip) {
  ZT_REQUIRE_GOLDEN(dir);
  const std::vector<float> audio = media::decode_audio(dir / "audio" / "speech_ru_en_20s.wav");
  ASSERT_EQ(audio.size(), 320000u);
  const LogMel features = log_mel_spectrogram(audio);
  ASSERT_EQ(features.frames(), 2001);

  const auto full = zt::test::load_npy(dir / "features" / "mel_fw_full_80x2001.npy");
  ASSERT_EQ(full.shape, (std::vector<int64_t>{80, 2001}));
  EXPECT_LE(max_abs_diff(features.normalized(), full.data), 1e-4f);

  const auto window = zt::test::load_npy(dir / "features" / "mel_fw_window1_80x3000.npy");
  ASSERT_EQ(window.shape, (std::vector<int64_t>{80, 3000}));
  EXPECT_LE(max_abs_diff(features.window(0, 2000), window.data), 1e-4f);
}

TEST(LogMel, FrameCountIsOnePerHopPlusOne) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 1}, {1, 1}, {40, 1}, {159, 1}, {160, 2}, {201, 2}, {480000, 3001}};
  for (const auto& [samples, frames] : cases) {
    EXPECT_EQ(frame_count(samples), frames) << samples;
    const LogMel features = log_mel_spectrogram(noise(static_cast<std::size_t>(samples), 0.1f, 3));
    EXPECT_EQ(features.frames(), frames) << samples;
  }
}

TEST(LogMel, SilenceGivesTheFloorEverywhere) {
  const LogMel features = log_mel_spectrogram(std::vector<float>(1000, 0.0f));
  EXPECT_FLOAT_EQ(features.max_log10(), -10.0f);
  for (const float v : features.normalized()) EXPECT_FLOAT_EQ(v, -1.5f);
}

TEST(LogMel, StreamingInAnyPiecesGivesTheSameFrames) {
  const std::vector<float> signal = noise(16000 * 3 + 77, 0.3f, 11);
  const LogMel whole = log_mel_spectrogram(signal);
  for (const std::size_t piece : {1u, 7u, 160u, 401u, 20000u}) {
    LogMel streamed;
    LogMelStream stream;
    const auto sink = [&](std::span<const float> frame) { streamed.append(frame); };
    for (std::size_t at = 0; at < signal.size(); at += piece)
      stream.push(std::span<const float>(signal).subspan(at, std::min(piece, signal.size() - at)),
                  sink);
    stream.finish(sink);
    ASSERT_EQ(streamed.frames(), whole.frames()) << piece;
    EXPECT_EQ(streamed.normalized(), whole.normalized()) << piece;
  }
}

TEST(LogMel, TheFloorFollowsTheLoudestMomentOfTheWholeFile) {
  std::vector<float> quiet = noise(16000 * 2, 0.001f, 5);
  std::vector<float> with_loud_end = quiet;
  for (int n = 0; n < 16000; ++n)
    with_loud_end.push_back(0.9f *
                            static_cast<float>(std::sin(2 * std::numbers::pi * 440 * n / 16000.0)));
  const LogMel alone = log_mel_spectrogram(quiet);
  const LogMel longer = log_mel_spectrogram(with_loud_end);
  EXPECT_GT(longer.max_log10(), alone.max_log10() + 1.0f);
  const auto a = alone.window(0, 100);
  const auto b = longer.window(0, 100);
  EXPECT_GT(max_abs_diff(a, b), 0.1f);
}

TEST(LogMel, WindowIsCutAtTheLastFrameAndPaddedWithZeros) {
  const LogMel features = log_mel_spectrogram(noise(16000 * 5, 0.2f, 9));  // 501 frames
  const std::vector<float> all = features.normalized();
  const int64_t frames = features.frames();
  struct Case {
    int64_t seek, count, filled;
  };
  for (const Case& c :
       {Case{0, 3000, 501}, Case{100, 200, 200}, Case{450, 3000, 51}, Case{501, 10, 0}}) {
    const std::vector<float> window = features.window(c.seek, c.count);
    ASSERT_EQ(window.size(), static_cast<std::size_t>(kMelBins * kWindowFrames));
    for (int m = 0; m < kMelBins; ++m) {
      for (int64_t f = 0; f < kWindowFrames; ++f) {
        const float got = window[static_cast<std::size_t>(m * kWindowFrames + f)];
        const float want =
            f < c.filled ? all[static_cast<std::size_t>(m * frames + c.seek + f)] : 0.0f;
        ASSERT_EQ(got, want) << "seek " << c.seek << " mel " << m << " frame " << f;
      }
    }
  }
  EXPECT_THROW(features.window(0, kWindowFrames + 1), std::invalid_argument);
}

// The same rule makes the filters of either band count in use (80, and 128 for large-v3).
TEST(MelFilterbank, EveryFilterIsATriangleOfUnitArea) {
  for (const int bins : {80, 128}) {
    SCOPED_TRACE(bins);
    const std::vector<float>& bank = mel_filterbank(bins);
    ASSERT_EQ(bank.size(), static_cast<std::size_t>(bins * kFftBins));
    for (int m = 0; m < bins; ++m) {
      const float* row = bank.data() + m * kFftBins;
      const int peak = static_cast<int>(std::max_element(row, row + kFftBins) - row);
      EXPECT_GT(row[peak], 0.0f) << m;
      for (int k = 1; k <= peak; ++k) EXPECT_GE(row[k], row[k - 1]) << m;
      for (int k = peak + 1; k < kFftBins; ++k) EXPECT_LE(row[k], row[k - 1]) << m;
      // Filters spanning many bins (the wide ones at high frequencies) have an area close to
      // the exact one.
      const auto width = std::count_if(row, row + kFftBins, [](float w) { return w > 0.0f; });
      if (width < 5 || m == bins - 1) continue;
      double area = 0.0;
      for (int k = 0; k < kFftBins; ++k) area += row[k] * 40.0;
      EXPECT_NEAR(area, 1.0, 0.05) << m;
    }
  }
  EXPECT_TRUE(supported_mel_bins(80));
  EXPECT_TRUE(supported_mel_bins(128));
  EXPECT_FALSE(supported_mel_bins(100));
  EXPECT_THROW(mel_filterbank(100), std::invalid_argument);
}

TEST(LogMel, FramesHaveOneValuePerBand) {
  const std::vector<float> signal = noise(16000, 0.2f, 4);
  for (const int bins : {80, 128}) {
    const LogMel features = log_mel_spectrogram(signal, bins);
    EXPECT_EQ(features.frames(), 101);
    EXPECT_EQ(features.normalized().size(), static_cast<std::size_t>(bins * 101));
    EXPECT_EQ(features.window(0, 3000).size(), static_cast<std::size_t>(bins * kWindowFrames));
  }
}

}  // namespace
}  // namespace recognizer::features

namespace recognizer::features {
namespace {

TEST(LogMel, WindowsFromStoredSamplesEqualThoseFromStoredFrames) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> value(-20000, 20000);
  for (const std::size_t n : {0u, 30u, 1000u, 16000u * 7 + 33}) {
    // Bursts and pauses, so frames differ and the maximum is not everywhere.
    std::vector<int16_t> pcm(n, 0);
    for (std::size_t i = 0; i < n; ++i)
      if (i % 3000 < 1500) pcm[i] = static_cast<int16_t>(value(rng));
    std::vector<float> signal(n);
    for (std::size_t i = 0; i < n; ++i) signal[i] = pcm[i] / 32768.0f;
    const LogMel frames = log_mel_spectrogram(signal);
    const float max = max_log10(pcm);
    EXPECT_EQ(max, frames.max_log10()) << n;
    for (const auto& [seek, count] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 3000}, {2, 37}, {650, 3000}})
      EXPECT_EQ(window_from_samples(pcm, max, seek, count), frames.window(seek, count))
          << n << " seek " << seek;
  }
}

}  // namespace
}  // namespace recognizer::features
