// Models of both feature sizes in use: 80 mel bands (up to large-v2) and 128 (large-v3). Either
// hears the file (the features reach the encoder, which language detection runs on the first
// window); a band count the features cannot be made for is refused when the model loads, not in
// the middle of a run.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"

namespace recognizer {
namespace {

namespace fs = std::filesystem;

// Two seconds of a gliding tone, 16 kHz mono 16-bit WAV.
void write_tone(const fs::path& file) {
  const uint32_t samples = 32000;
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  out << "RIFF";
  u32(36 + 2 * samples);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(2 * samples);
  for (uint32_t n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    u16(static_cast<uint16_t>(
        static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * (200.0 + 300.0 * t) * t))));
  }
}

fs::path model_with_bands(int bands) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("mel_bands_" + std::to_string(bands));
  test_model::TestModelOptions options;
  options.dims.n_mels = bands;
  options.tiny_vocabulary = true;
  test_model::write_test_model(dir, options);
  return dir;
}

TEST(MelBands, ModelsOf80And128BandsHearTheFile) {
  const fs::path tone = fs::path(::testing::TempDir()) / "tone.wav";
  write_tone(tone);
  for (const int bands : {80, 128}) {
    SCOPED_TRACE(bands);
    ModelOptions model_options;
    model_options.compute_type = "float32";
    const auto model = load_model_from_folder(model_with_bands(bands), model_options);
    TranscribeOptions options;
    options.vad_filter = false;
    try {
      const Transcription transcription = model->transcribe(tone, options);
      EXPECT_NEAR(transcription.info.duration, 2.0, 1e-9);
      EXPECT_THAT(transcription.info.language, ::testing::AnyOf("en", "ru"));
    } catch (const RecognizerError& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

TEST(MelBands, AnUnsupportedBandCountIsRefusedAtLoad) {
  try {
    load_model_from_folder(model_with_bands(100), ModelOptions{});
    ADD_FAILURE() << "loaded";
  } catch (const RecognizerError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("рассчитана на 100 мел-полос"));
  }
}

}  // namespace
}  // namespace recognizer
