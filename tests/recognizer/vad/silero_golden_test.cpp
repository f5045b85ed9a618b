// The Silero network on the reference recordings against the reference pipeline's probabilities
// and chunks.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "media/audio_decoder.h"
#include "npy.h"
#include "vad/silero_vad.h"

namespace recognizer::vad {
namespace {

namespace fs = std::filesystem;

fs::path recording(const fs::path& pipeline, const std::string& audio) {
  return pipeline / "audio" / (audio == "a" ? "audio_a_ru_en_62s.wav" : "audio_d_ru_9s.wav");
}

TEST(SileroGolden, ProbabilitiesAndChunksEqualTheReference) {
  ZT_REQUIRE_GOLDEN(golden);
  const fs::path dir = golden / "pipeline";
  const auto weights = std::make_shared<const SileroWeights>(
      load_silero_weights(dir / "vad" / "silero_vad_v6.onnx"));
  std::ifstream report_file(dir / "vad" / "vad_report.json");
  const nlohmann::json report = nlohmann::json::parse(report_file);
  for (const std::string audio : {"a", "d"}) {
    SCOPED_TRACE("audio " + audio);
    const std::vector<float> samples = media::decode_audio(recording(dir, audio));
    const auto expected =
        zt::test::load_npy(dir / "vad" / ("vad_probs_audio_" + audio + ".npy")).data;
    const std::vector<float> probabilities = silero_probabilities(weights, samples);
    ASSERT_EQ(probabilities.size(), expected.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < expected.size(); ++i)
      worst = std::max(worst, std::abs(probabilities[i] - expected[i]));
    std::cout << "audio " << audio << ": largest probability difference " << worst << "\n";
    EXPECT_LE(worst, 1e-4f);

    std::vector<SpeechChunk> chunks;
    for (const auto& chunk : report.at("audio_" + audio).at("chunks"))
      chunks.push_back({chunk.at("start").get<int64_t>(), chunk.at("end").get<int64_t>()});
    EXPECT_EQ(speech_chunks(probabilities, static_cast<int64_t>(samples.size())), chunks);
  }
}

}  // namespace
}  // namespace recognizer::vad
