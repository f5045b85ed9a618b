#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "shell_tools.h"

#include "golden.h"
#include "media/audio_decoder.h"
#include "vad/vad.h"

namespace recognizer::vad {
namespace {

namespace fs = std::filesystem;

using zt::test::have_tool;
using zt::test::make_fixture;
using zt::test::quote;

// A stretch of the test recording and what it is.
struct Part {
  std::string kind;  // "speech", "silence" or the name of a steady sound
  int64_t start = 0;
  int64_t end = 0;
};

// Builds a recording part by part and remembers where each part lies.
class Recording {
 public:
  void add(const std::string& kind, const std::vector<float>& samples) {
    parts_.push_back({kind, size(), size() + static_cast<int64_t>(samples.size())});
    audio_.insert(audio_.end(), samples.begin(), samples.end());
  }
  void silence(double seconds) { add("silence", std::vector<float>(samples_of(seconds), 0.0f)); }
  // Speech is given its true extent: from its first to its last clearly audible sample, the
  // quiet lead-in and tail the synthesiser leaves around words counting as silence.
  void speech(const std::vector<float>& clip) {
    constexpr float kAudible = 50.0f / 32768.0f;
    const auto loud = [](float v) { return std::abs(v) > kAudible; };
    const auto first = std::find_if(clip.begin(), clip.end(), loud);
    const auto last = std::find_if(clip.rbegin(), clip.rend(), loud).base();
    add("speech", std::vector<float>(first, last));
  }
  // Mixes `bed` under the audio from `start` on (extending the recording if needed).
  void mix_under(int64_t start, const std::vector<float>& bed) {
    if (audio_.size() < static_cast<std::size_t>(start) + bed.size())
      audio_.resize(static_cast<std::size_t>(start) + bed.size(), 0.0f);
    for (std::size_t i = 0; i < bed.size(); ++i)
      audio_[static_cast<std::size_t>(start) + i] += bed[i];
  }
  int64_t size() const { return static_cast<int64_t>(audio_.size()); }
  const std::vector<float>& audio() const { return audio_; }
  const std::vector<Part>& parts() const { return parts_; }
  static std::size_t samples_of(double seconds) {
    return static_cast<std::size_t>(std::lround(seconds * kSampleRate));
  }

 private:
  std::vector<float> audio_;
  std::vector<Part> parts_;
};

struct Measurement {
  int speech_parts = 0;
  int speech_fully_kept = 0;
  int64_t speech_samples_lost = 0;
  int long_gaps = 0;               // non-speech parts of 2 s or more
  int long_gaps_removed = 0;       // of which no more than the chunk padding was kept
  double worst_steady_kept = 0.0;  // largest fraction kept of a noise, tone or hum
  double gap_seconds = 0.0;
  double gap_seconds_removed = 0.0;
  double kept_seconds = 0.0;
};

// The speech edges may be missed by this much (the detector works in 32 ms windows).
constexpr int64_t kEdgeTolerance = 480;

Measurement measure(const std::vector<Part>& parts, int64_t length,
                    const std::vector<SpeechChunk>& chunks, bool print) {
  std::vector<char> kept(static_cast<std::size_t>(length), 0);
  for (const SpeechChunk& c : chunks) std::fill(kept.begin() + c.start, kept.begin() + c.end, 1);
  Measurement m;
  m.kept_seconds = static_cast<double>(std::count(kept.begin(), kept.end(), 1)) / kSampleRate;
  for (const Part& part : parts) {
    const int64_t kept_here = std::count(kept.begin() + part.start, kept.begin() + part.end, 1);
    const double seconds = static_cast<double>(part.end - part.start) / kSampleRate;
    if (part.kind == "speech") {
      ++m.speech_parts;
      const int64_t lost = std::count(kept.begin() + part.start + kEdgeTolerance,
                                      kept.begin() + part.end - kEdgeTolerance, 0);
      m.speech_samples_lost += lost;
      if (lost == 0) ++m.speech_fully_kept;
    } else if (seconds >= 2.0) {
      ++m.long_gaps;
      const double removed = static_cast<double>(part.end - part.start - kept_here) / kSampleRate;
      m.gap_seconds += seconds;
      m.gap_seconds_removed += removed;
      // Chunks keep 0.4 s of padding on either side of the speech around a gap; each edge may
      // take another 0.1 s for the detector to notice the end or start of speech.
      if (seconds - removed <= 0.8 + 0.2) ++m.long_gaps_removed;
      if (part.kind != "silence")
        m.worst_steady_kept = std::max(m.worst_steady_kept, 1.0 - removed / seconds);
    }
    if (print)
      std::printf(
          "  %-8s %7.2f-%7.2f s  kept %5.1f %%\n", part.kind.c_str(),
          static_cast<double>(part.start) / kSampleRate,
          static_cast<double>(part.end) / kSampleRate,
          100.0 * static_cast<double>(kept_here) / static_cast<double>(part.end - part.start));
  }
  if (print)
    std::printf(
        "speech parts fully kept %d/%d (samples lost %lld); non-speech parts >= 2 s removed %d/%d, "
        "%.1f of %.1f s removed; worst steady sound kept %.1f %%; kept %.2f of %.2f s\n",
        m.speech_fully_kept, m.speech_parts, static_cast<long long>(m.speech_samples_lost),
        m.long_gaps_removed, m.long_gaps, m.gap_seconds_removed, m.gap_seconds,
        100.0 * m.worst_steady_kept, m.kept_seconds, static_cast<double>(length) / kSampleRate);
  return m;
}

class GeneratedAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"espeak-ng", "sox"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    dir_ = fs::path(::testing::TempDir()) / "vad speech детектор";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::vector<float> speak(const std::string& voice, const std::string& text) {
    const fs::path wav = dir_ / ("speech_" + std::to_string(counter_++) + ".wav");
    const std::string command =
        "espeak-ng -v " + voice + " -s 150 -w " + quote(wav) + " \"" + text + "\"";
    if (!make_fixture(wav, command)) ADD_FAILURE() << "espeak-ng failed: " << command;
    return media::decode_audio(wav);
  }

  std::vector<float> synth(const std::string& recipe) {
    const fs::path wav = dir_ / ("sound_" + std::to_string(counter_++) + ".wav");
    const std::string command = "sox -R -n -r 16000 -c 1 -b 16 " + quote(wav) + " synth " + recipe;
    if (!make_fixture(wav, command)) ADD_FAILURE() << "sox failed: " << command;
    return media::decode_audio(wav);
  }

  fs::path dir_;
  int counter_ = 0;
};

TEST_F(GeneratedAudio, KeepsAllSpeechAndDropsSilenceNoiseAndTones) {
  Recording r;
  r.silence(1.0);
  r.speech(speak("ru", "Сегодня утром мы поехали за город, чтобы собрать грибы в лесу."));
  r.silence(3.0);
  r.speech(speak("en-us", "The weather report promised rain, but the sky stayed clear all day."));
  r.silence(0.6);
  r.speech(speak("ru", "Поезд прибыл на станцию точно по расписанию."));
  r.add("white noise", synth("4 whitenoise vol 0.02"));
  r.silence(0.5);
  r.speech(speak("en-us", "Please close the window before you leave the room."));
  r.silence(6.0);
  r.add("tone", synth("3.5 sine 1000 vol 0.2"));
  r.silence(2.5);
  r.speech(speak("ru", "Библиотека работает каждый день, кроме воскресенья."));
  r.silence(1.0);
  r.add("pink noise", synth("5 pinknoise vol 0.05"));
  r.speech(speak("en-us", "Seven small boats sailed across the quiet bay at sunrise."));
  r.add("brown noise", synth("5 brownnoise vol 0.02"));
  r.add("hum", synth("4 sine 50 sine 150 vol 0.1"));
  r.speech(speak("ru", "Мой брат учится играть на гитаре уже два года."));
  r.silence(4.0);
  // Speech over a white noise bed about 10 dB below it, from 3 s before to 3 s after.
  const int64_t bed_start = r.size();
  const std::vector<float> three_seconds(Recording::samples_of(3.0), 0.0f);
  r.add("noise bed", three_seconds);
  r.speech(speak("en-us", "The museum opens at nine and closes at six."));
  r.add("noise bed", three_seconds);
  r.mix_under(bed_start,
              synth(std::to_string(static_cast<double>(r.size() - bed_start) / kSampleRate) +
                    " whitenoise vol 0.06"));
  r.silence(2.0);

  const std::vector<SpeechChunk> chunks = get_speech_timestamps(r.audio());
  std::printf("own detector on generated audio:\n");
  const Measurement m = measure(r.parts(), r.size(), chunks, true);
  EXPECT_EQ(m.speech_fully_kept, m.speech_parts);
  EXPECT_EQ(m.speech_samples_lost, 0);
  EXPECT_GE(m.long_gaps_removed * 10, m.long_gaps * 9);
  EXPECT_LE(m.worst_steady_kept, 0.25);
}

// The project's 62 s reference recording: speech in two languages, digital silence, brown
// noise and a tone, with its layout known exactly.
TEST(SpeechDetector, KeepsAllSpeechOfTheReferenceRecording) {
  ZT_REQUIRE_GOLDEN(dir);
  const fs::path folder = dir / "pipeline" / "audio";
  std::ifstream layout_file(folder / "audio_layout.json");
  ASSERT_TRUE(layout_file.good());
  const nlohmann::json layout = nlohmann::json::parse(layout_file);
  for (const std::string name : {"audio_a", "audio_d"}) {
    const nlohmann::json& entry = layout.at(name);
    const std::vector<float> audio =
        media::decode_audio(folder / entry.at("file").get<std::string>());
    ASSERT_EQ(static_cast<int64_t>(audio.size()), entry.at("samples").get<int64_t>());
    std::vector<Part> parts;
    for (const auto& p : entry.at("layout"))
      parts.push_back({p.at("kind").get<std::string>(), p.at("start_sample").get<int64_t>(),
                       p.at("end_sample").get<int64_t>()});
    const std::vector<SpeechChunk> chunks = get_speech_timestamps(audio);
    std::printf("own detector on %s:\n", name.c_str());
    const Measurement m = measure(parts, static_cast<int64_t>(audio.size()), chunks, true);
    EXPECT_EQ(m.speech_fully_kept, m.speech_parts) << name;
    EXPECT_GE(m.long_gaps_removed * 10, m.long_gaps * 9) << name;
    EXPECT_LE(m.worst_steady_kept, 0.25) << name;
  }
}

TEST(SpeechDetector, GivesOneProbabilityPerWindowWhateverThePieces) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(16000 * 4 + 300);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 8000) % 2 == 0 ? noise(rng) : 0.0f;
  const std::vector<float> whole = speech_probabilities(audio);
  ASSERT_EQ(static_cast<int64_t>(whole.size()), window_count(static_cast<int64_t>(audio.size())));
  for (const std::size_t piece : {1u, 511u, 512u, 4000u}) {
    SpeechDetector detector;
    std::vector<float> streamed;
    for (std::size_t at = 0; at < audio.size(); at += piece)
      detector.push(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)),
                    streamed);
    detector.finish(streamed);
    EXPECT_EQ(streamed, whole) << piece;
  }
  for (const int64_t n : {0, 1, 511, 512, 513}) {
    const std::vector<float> p =
        speech_probabilities(std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    EXPECT_EQ(static_cast<int64_t>(p.size()), window_count(n)) << n;
    for (const float v : p) EXPECT_LT(v, 0.35f) << n;
  }
}

}  // namespace
}  // namespace recognizer::vad
