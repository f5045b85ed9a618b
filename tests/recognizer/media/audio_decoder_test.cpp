#include "media/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_tools.h"

#include "recognizer/recognizer.h"

namespace recognizer::media {
namespace {

namespace fs = std::filesystem;

using zt::test::have_tool;
using zt::test::quote;

using zt::test::make_fixture;

// The FFmpeg command line's own decoding to 16 kHz mono 16-bit, the behaviour to reproduce.
std::vector<int16_t> ffmpeg_reference(const fs::path& media, const fs::path& raw) {
  if (!make_fixture(raw, "ffmpeg -nostdin -v error -y -i " + quote(media) +
                             " -ac 1 -ar 16000 -f s16le " + quote(raw)))
    ADD_FAILURE() << "ffmpeg could not decode " << media;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "sox", "espeak-ng"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Letters outside ASCII and spaces in the path, as users' folders have.
    dir_ = fs::path(::testing::TempDir()) / "медиа файлы" / "запись 1";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_.parent_path(), ignored);
  }
  fs::path dir_;
};

TEST_F(MediaFiles, DecodesLikeTheFfmpegCommandLine) {
  const fs::path speech = dir_ / "речь espeak.wav";
  ASSERT_TRUE(make_fixture(
      speech, "espeak-ng -v ru -w " + quote(speech) + " \"Проверка декодирования звука.\""));
  const fs::path stereo = dir_ / "стерео 44k.wav";
  ASSERT_TRUE(make_fixture(stereo, "sox -n -r 44100 -c 2 -b 16 " + quote(stereo) +
                                       " synth 2.5 sine 440 sine 1234 vol 0.7"));
  const fs::path wide = dir_ / "float 48k.wav";
  ASSERT_TRUE(make_fixture(wide, "sox -n -r 48000 -c 1 -e floating-point -b 32 " + quote(wide) +
                                     " synth 1.3 pinknoise vol 0.3"));
  const fs::path five_one = dir_ / "5.1.wav";
  ASSERT_TRUE(
      make_fixture(five_one,
                   "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=300:duration=1.5\" "
                   "-af \"pan=5.1|FL=c0|FR=0.5*c0|FC=0.3*c0|LFE=c0|BL=0.2*c0|BR=0.1*c0\" " +
                       quote(five_one)));
  const fs::path mp3 = dir_ / "песня.mp3";
  ASSERT_TRUE(make_fixture(mp3, "ffmpeg -nostdin -v error -y -i " + quote(stereo) +
                                    " -c:a libmp3lame -b:a 96k " + quote(mp3)));
  const fs::path ogg = dir_ / "голос.ogg";
  ASSERT_TRUE(make_fixture(
      ogg, "ffmpeg -nostdin -v error -y -i " + quote(speech) + " -c:a libvorbis " + quote(ogg)));
  // Video first, audio second: the audio stream is found whatever its position.
  const fs::path mp4 = dir_ / "видео с звуком.mp4";
  ASSERT_TRUE(make_fixture(
      mp4, "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=2.5 -i " +
               quote(stereo) + " -map 0:v -map 1:a -c:v mpeg4 -c:a aac -shortest " + quote(mp4)));

  for (const fs::path& file : {speech, stereo, wide, five_one, mp3, ogg, mp4}) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<int16_t> expected = ffmpeg_reference(file, dir_ / "reference.raw");
    ASSERT_FALSE(expected.empty());
    const std::vector<float> decoded = decode_audio(file);
    ASSERT_EQ(decoded.size(), expected.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < decoded.size(); ++i)
      worst = std::max(worst, std::abs(decoded[i] - static_cast<float>(expected[i]) / 32768.0f));
    EXPECT_LE(worst, 1.0f / 32768.0f);
  }
}

TEST_F(MediaFiles, StreamsTheSameSamplesInAnyPieces) {
  const fs::path file = dir_ / "тон.wav";
  ASSERT_TRUE(make_fixture(
      file, "sox -n -r 22050 -c 2 -b 16 " + quote(file) + " synth 3.7 sine 300 vol 0.5"));
  const std::vector<float> whole = decode_audio(file);
  EXPECT_NEAR(static_cast<double>(whole.size()), 3.7 * 16000, 2.0);
  for (const std::size_t piece : {1u, 1000u, 16000u, 1u << 20}) {
    AudioDecoder decoder(file);
    std::vector<float> streamed;
    std::vector<float> buffer(piece);
    for (;;) {
      const std::size_t got = decoder.read(buffer);
      streamed.insert(streamed.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < piece) break;
    }
    EXPECT_EQ(decoder.read(buffer), 0u);
    EXPECT_EQ(streamed, whole) << piece;
    EXPECT_EQ(decoder.samples_read(), static_cast<int64_t>(whole.size()));
  }
  EXPECT_DOUBLE_EQ(decoded_duration(file), static_cast<double>(whole.size()) / 16000.0);
}

TEST_F(MediaFiles, ReportsFilesItCannotDecode) {
  const fs::path missing = dir_ / "нет такого.wav";
  const fs::path garbage = dir_ / "мусор.mp3";
  std::ofstream(garbage) << std::string(5000, 'x');
  const fs::path video_only = dir_ / "без звука.mp4";
  ASSERT_TRUE(make_fixture(
      video_only,
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 " +
          quote(video_only)));
  for (const fs::path& file : {missing, garbage, video_only}) {
    SCOPED_TRACE(file.filename().string());
    try {
      decode_audio(file);
      ADD_FAILURE() << "no error";
    } catch (const RecognizerError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(file.filename().string()));
    }
  }
  try {
    AudioDecoder decoder(missing);
  } catch (const RecognizerError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("No such file or directory"));
  }
  try {
    AudioDecoder decoder(video_only);
  } catch (const RecognizerError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("нет звуковой дорожки"));
  }
}

TEST_F(MediaFiles, ProbesTheContainerDuration) {
  const fs::path wav = dir_ / "три секунды.wav";
  ASSERT_TRUE(make_fixture(wav, "sox -n -r 16000 -c 1 -b 16 " + quote(wav) + " synth 3 sine 200"));
  const fs::path mp4 = dir_ / "клип.mp4";
  ASSERT_TRUE(
      make_fixture(mp4,
                   "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=2 "
                   "-f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac " +
                       quote(mp4)));
  const fs::path garbage = dir_ / "мусор.bin";
  std::ofstream(garbage) << std::string(5000, '\x01');
  EXPECT_NEAR(probe_duration(wav), 3.0, 0.001);
  EXPECT_NEAR(probe_duration(mp4), 2.0, 0.1);
  EXPECT_EQ(probe_duration(garbage), 0.0);
  EXPECT_EQ(probe_duration(dir_ / "нет такого.wav"), 0.0);
  EXPECT_EQ(probe_duration(dir_), 0.0);
}

}  // namespace
}  // namespace recognizer::media
