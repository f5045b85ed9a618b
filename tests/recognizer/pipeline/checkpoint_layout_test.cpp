// The hub checkpoint and the converted folder of the same weights transcribe alike: the segments
// of a float32 run (and an int8 one) are equal, field by field.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognizer/recognizer.h"
#include "tone_wav.h"
#include "tools/make-test-model/test_model.h"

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
}

}  // namespace
}  // namespace recognizer
