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
#include "tone_wav.h"
#include "tools/make-test-model/test_model.h"

namespace recognizer {
namespace {

namespace fs = std::filesystem;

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
  zt::test::write_tone(tone);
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
