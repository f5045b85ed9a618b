#include "media/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_tools.h"

#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::media {
namespace {

namespace fs = std::filesystem;

using zt::test::have_tool;
using zt::test::quote;

using zt::test::make_fixture;

// The FFmpeg command line's own decoding to 16 kHz mono 16-bit, the behaviour to reproduce.
// `choice`: options choosing the stream, when the tool's own choice is not the one to compare.
std::vector<int16_t> ffmpeg_reference(const fs::path& media, const fs::path& raw,
                                      const std::string& choice = "") {
  if (!make_fixture(raw, "ffmpeg -nostdin -v error -y -i " + quote(media) + " " + choice +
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

// Our samples equal the tool's within one 16-bit step.
void expect_same_audio(const std::vector<float>& decoded, const std::vector<int16_t>& expected) {
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(decoded.size(), expected.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    worst = std::max(worst, std::abs(decoded[i] - static_cast<float>(expected[i]) / 32768.0f));
  EXPECT_LE(worst, 1.0f / 32768.0f);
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
    expect_same_audio(decode_audio(file), ffmpeg_reference(file, dir_ / "reference.raw"));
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
    EXPECT_THAT(error.what(), ::testing::HasSubstr("по этому пути нет нужной папки или файла"));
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

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites [first, last) of `bytes` with a fixed pseudo-random sequence.
void scramble(std::string& bytes, std::size_t first, std::size_t last) {
  uint32_t state = 7;
  for (std::size_t i = first; i < last && i < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) & 0xff);
  }
}

// A damaged packet or frame is left out and counted, and decoding goes on, so that what the
// ffmpeg tool gets from a damaged file we get too, sample for sample. The noise has a fixed
// seed: scrambled bytes of ALAC, which has no checksum, are not always found to be damage.
TEST_F(MediaFiles, LeavesOutDamagedPartsAsTheFfmpegToolDoes) {
  struct Case {
    const char* name;
    const char* encoding;
    bool truncate;  // else: eight runs of 32 scrambled bytes
  };
  const Case cases[] = {{"шум.aac", "-c:a aac -b:a 96k", false},
                        {"шум.m4a", "-c:a alac", false},
                        {"тон.wv", "-c:a wavpack", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    ASSERT_TRUE(
        make_fixture(file,
                     "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=300:duration=3 "
                     "-f lavfi -i anoisesrc=duration=3:amplitude=0.1:seed=11 "
                     "-filter_complex amix=inputs=2 " +
                         std::string(c.encoding) + " " + quote(file)));
    std::string bytes = read_bytes(file);
    if (c.truncate) {
      bytes.resize(bytes.size() / 2);
    } else {
      for (std::size_t run = 0; run < 8; ++run) {
        const std::size_t first = bytes.size() / 10 + run * (bytes.size() * 8 / 10) / 8;
        scramble(bytes, first, first + 32);
      }
    }
    write_bytes(file, bytes);

    AudioDecoder decoder(file);
    std::vector<float> samples(1 << 20);
    samples.resize(decoder.read(samples));
    expect_same_audio(samples, ffmpeg_reference(file, dir_ / "reference.raw"));
    EXPECT_GT(decoder.skipped_damaged(), 0);
  }
}

TEST_F(MediaFiles, AudioOfWhichNothingDecodesIsAnError) {
  const fs::path file = dir_ / "всё испорчено.m4a";
  ASSERT_TRUE(make_fixture(
      file, "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=duration=2:seed=5 -c:a alac " +
                quote(file)));
  std::string bytes = read_bytes(file);
  // The sample data box: its 32-bit size (header included) stands before its name.
  const std::size_t data = bytes.find("mdat");
  ASSERT_NE(data, std::string::npos);
  ASSERT_GE(data, 4u);
  std::size_t size = 0;
  for (std::size_t i = data - 4; i < data; ++i) size = size << 8 | static_cast<uint8_t>(bytes[i]);
  scramble(bytes, data + 4, data - 4 + size);
  write_bytes(file, bytes);
  try {
    decode_audio(file);
    ADD_FAILURE() << "no error";
  } catch (const RecognizerError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("повреждены все его звуковые данные"));
  }
}

// A header claiming a rate no audio has (here 1.9 GHz) marks damage: nothing is resampled from it.
TEST_F(MediaFiles, AnImpossibleSampleRateIsDamage) {
  const fs::path file = dir_ / "частота.wav";
  std::string bytes = "RIFF";
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  u32(36 + 64);
  bytes += "WAVEfmt ";
  u32(16);
  u32(0x00010001);  // PCM, one channel
  u32(1895833408);  // samples per second
  u32(2 * 1895833408u);
  u32(0x00100002);  // 2 bytes per frame, 16 bits
  bytes += "data";
  u32(64);
  bytes += std::string(64, '\x10');
  write_bytes(file, bytes);
  EXPECT_THROW(decode_audio(file), RecognizerError);
}

// Names FFmpeg would read as one of its protocols ("pipe:", "http:") or as a protocol named by the
// part before the colon are still the local files they name.
TEST_F(MediaFiles, OpensEveryNameAsALocalFile) {
  const fs::path original = dir_ / "тон.wav";
  ASSERT_TRUE(make_fixture(
      original, "sox -n -r 16000 -c 1 -b 16 " + quote(original) + " synth 1.5 sine 440"));
  const std::vector<float> expected = decode_audio(original);
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> names = {"запись.wav"};
#ifndef _WIN32
  // Windows file names cannot hold a colon.
  for (const char* name : {"10:30 встреча.wav", "pipe:1", "http:запись.wav", "file:x"})
    names.emplace_back(name);
#endif
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path relative = transcriber_core::path_from_utf8(name);
    fs::copy_file(original, relative);
    try {
      EXPECT_EQ(decode_audio(relative), expected);
    } catch (const RecognizerError& error) {
      ADD_FAILURE() << error.what();
    }
    EXPECT_NEAR(probe_duration(relative), 1.5, 0.001);
  }
  fs::current_path(before);
}

TEST_F(MediaFiles, DecodesFromMemoryAsFromTheFile) {
  const fs::path file = dir_ / "речь.ogg";
  ASSERT_TRUE(
      make_fixture(file,
                   "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=500:duration=1.2\" "
                   "-c:a libvorbis " +
                       quote(file)));
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  AudioDecoder decoder(bytes, "в памяти");
  std::vector<float> samples(1 << 16);
  samples.resize(decoder.read(samples));
  EXPECT_EQ(samples, decode_audio(file));
}

// Of several audio tracks the one FFmpeg's own rule picks: the track marked as the default.
TEST_F(MediaFiles, DecodesTheDefaultTrackOfSeveral) {
  struct Case {
    const char* name;
    const char* codec;
  };
  for (const Case& c : {Case{"две дорожки.mkv", "pcm_s16le"}, Case{"две дорожки.mp4", "aac"}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    ASSERT_TRUE(make_fixture(
        file,
        std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=300:duration=1\" ") +
            "-f lavfi -i \"sine=frequency=1700:duration=1\" -map 0:a -map 1:a -c:a " + c.codec +
            " -disposition:a:0 0 -disposition:a:1 default " + quote(file)));
    expect_same_audio(decode_audio(file),
                      ffmpeg_reference(file, dir_ / "second.raw", "-map 0:a:1"));
  }
}

}  // namespace
}  // namespace recognizer::media
