// The hub checkpoint and the converted folder of the same weights transcribe alike: the segments
// of a float32 run (and an int8 one) are equal, field by field.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment.h"
#include "golden.h"
#include "model/export.h"
#include "recognizer/recognizer.h"
#include "tone_wav.h"
#include "tools/make-test-model/test_model.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer {
namespace {

namespace fs = std::filesystem;

fs::path model_in(test_model::TestModelLayout layout, const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("checkpoint_layout_" + name);
  fs::remove_all(dir);
  test_model::TestModelOptions options;
  options.tiny_vocabulary = true;
  options.seed = 5;
  options.dtype = test_model::StorageType::float32;
  options.layout = layout;
  test_model::write_test_model(dir, options);
  return dir;
}

void expect_same_segments(const std::vector<Segment>& actual,
                          const std::vector<Segment>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].text, expected[i].text);
    EXPECT_EQ(actual[i].tokens, expected[i].tokens);
    EXPECT_EQ(actual[i].start, expected[i].start);
    EXPECT_EQ(actual[i].end, expected[i].end);
    EXPECT_EQ(actual[i].avg_logprob, expected[i].avg_logprob);
    EXPECT_EQ(actual[i].no_speech_prob, expected[i].no_speech_prob);
  }
}

std::vector<Segment> segments_of(const fs::path& model_dir, const fs::path& media,
                                 const std::string& compute_type) {
  ModelOptions model_options;
  model_options.compute_type = compute_type;
  const auto model = load_model_from_folder(model_dir, model_options);
  TranscribeOptions options;
  options.vad_filter = false;
  Transcription transcription = model->transcribe(media, options);
  std::vector<Segment> out;
  while (auto segment = transcription.segments->next()) out.push_back(*segment);
  return out;
}

TEST(CheckpointLayout, TranscribesAsTheConvertedFolderOfTheSameWeights) {
  const fs::path tone = fs::path(::testing::TempDir()) / "checkpoint_layout_tone.wav";
  zt::test::write_tone(tone);
  const fs::path converted = model_in(test_model::TestModelLayout::converted, "converted");
  const fs::path hub = model_in(test_model::TestModelLayout::transformers, "hub");
  for (const char* compute_type : {"float32", "int8"}) {
    SCOPED_TRACE(compute_type);
    const std::vector<Segment> expected = segments_of(converted, tone, compute_type);
    const std::vector<Segment> actual = segments_of(hub, tone, compute_type);
    ASSERT_FALSE(expected.empty());
    expect_same_segments(actual, expected);
  }
}

// Real weights, where a hub checkpoint has been fetched (openai/whisper-tiny's config.json,
// generation_config.json, tokenizer.json and model.safetensors in the folder the variable names):
// the checkpoint and its export transcribe real speech alike, and say something.
TEST(CheckpointLayout, ARealCheckpointAndItsExportTranscribeAlike) {
  const auto checkpoint = zt::test::environment_variable("ZT_WHISPER_CHECKPOINT");
  if (!checkpoint)
    GTEST_SKIP()
        << "ZT_WHISPER_CHECKPOINT is not set: no fetched hub checkpoint to transcribe with";
  ZT_REQUIRE_GOLDEN(golden);
  const fs::path folder = transcriber_core::path_from_utf8(*checkpoint);
  const fs::path exported = fs::path(::testing::TempDir()) / "checkpoint_layout_real_export";
  fs::remove_all(exported);
  model::export_converted_model(folder, exported);
  const fs::path speech = golden / "audio" / "speech_ru_en_20s.wav";
  const std::vector<Segment> expected = segments_of(folder, speech, "float32");
  ASSERT_FALSE(expected.empty());
  EXPECT_FALSE(expected.front().text.empty());
  // The export rounds the weights to float16, so only the float16 checkpoint is comparable
  // exactly; a float32 one must still give the same words in the same places, near enough.
  const std::vector<Segment> actual = segments_of(exported, speech, "float32");
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actual[i].text, expected[i].text);
  fs::remove_all(exported);
}

}  // namespace
}  // namespace recognizer
