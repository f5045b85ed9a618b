// The command-line program with real Whisper weights on synthesised speech: for every clip the
// model has bounds for (tests/speech/wer_bounds.json), with the language left to detection and the
// voice filter on, the detected language must be the clip's and the word error rate must stay
// under the bound measured for that clip and compute type.
//
// It needs what scripts/real-model-tests.sh prepares: ZT_REAL_MODEL (the model for --model),
// ZT_REAL_MODEL_NAME (its hub name, which selects the bounds), ZT_SPEECH_DIR (the clips and their
// manifest from tests/speech/synthesise.py) and ZT_REAL_MODEL_HOME (a lasting data folder for the
// program, holding the voice detector's weights and any model it fetches itself; ZT_VAD_WEIGHTS
// puts the weights there). Without them it skips; ZT_REAL_MODEL_REPORT, when set, collects one
// line per clip for the script's summary.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/storage/storage_paths.h"
#include "child_process.h"
#include "environment.h"
#include "temp_folder.h"
#include "text_file.h"
#include "transcriber_core/utf8_path.h"
#include "word_error_rate.h"

namespace {

namespace fs = std::filesystem;
using transcriber_core::path_from_utf8;
using transcriber_core::path_to_utf8;

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return nlohmann::json::parse(in);
}

struct RealModelRun {
  std::string model;
  std::string model_name;
  fs::path speech;
  fs::path home;
};

std::optional<RealModelRun> real_model_run() {
  const auto model = zt::test::environment_variable("ZT_REAL_MODEL");
  const auto speech = zt::test::environment_variable("ZT_SPEECH_DIR");
  const auto home = zt::test::environment_variable("ZT_REAL_MODEL_HOME");
  if (!model || !speech || !home) return std::nullopt;
  return RealModelRun{*model, zt::test::environment_variable("ZT_REAL_MODEL_NAME").value_or(*model),
                      path_from_utf8(*speech), path_from_utf8(*home)};
}

class RealModel : public ::testing::TestWithParam<const char*> {};

TEST_P(RealModel, DetectsTheLanguageAndRecognisesTheWordsOfEverySpeechClip) {
  const std::optional<RealModelRun> s = real_model_run();
  if (!s) {
    GTEST_SKIP() << "real-model test: no model given (scripts/real-model-tests.sh fetches one "
                    "and runs this)";
  }
  const std::string compute_type = GetParam();
  const nlohmann::json bounds = read_json(fs::path(ZT_SPEECH_SOURCE) / "wer_bounds.json");
  ASSERT_TRUE(bounds.contains(s->model_name)) << "no word error bounds for " << s->model_name;
  const nlohmann::json clips = read_json(s->speech / "manifest.json")["clips"];

  // The program's data folder lasts between runs, so what it fetches is fetched once.
  zt::test::ScopedEnvironmentVariable home("HOME", path_to_utf8(s->home));
  zt::test::ScopedEnvironmentVariable local("LOCALAPPDATA", path_to_utf8(s->home));
  const fs::path cache = app::model_cache_dir();
  // Where the program looks for the voice detector's weights before it would download them.
  if (const auto weights = zt::test::environment_variable("ZT_VAD_WEIGHTS")) {
    fs::copy_file(path_from_utf8(*weights), cache / "silero_vad_v6.onnx",
                  fs::copy_options::skip_existing);
  }
  app::test::TempFolder out;
  std::ostringstream report;
  std::set<std::string> languages_listed;
  std::set<std::string> languages_checked;
  for (const auto& [name, bound] : bounds[s->model_name].items()) {
    const auto clip = std::find_if(clips.begin(), clips.end(),
                                   [&](const nlohmann::json& c) { return c["name"] == name; });
    const std::string language = name.substr(0, name.find('_'));
    languages_listed.insert(language);
    if (clip == clips.end()) {
      // Piper's clips are missing where Piper could not be installed; espeak-ng's never are.
      std::cout << "real-model test: clip " << name << " was not made, left out\n";
      continue;
    }
    SCOPED_TRACE(name + " " + compute_type);
    const fs::path wav = s->speech / path_from_utf8((*clip)["wav"].get<std::string>());
    ASSERT_EQ(zt::test::run_program(ZT_TRANSCRIBE_EXE,
                                    {"--model", s->model, "--compute-type", compute_type,
                                     "--language", "auto", "--vad", "silero", "--json",
                                     "--output-dir", path_to_utf8(out.path()), path_to_utf8(wav)}),
              0);
    const nlohmann::json result =
        read_json(out.path() / fs::path(wav.filename()).replace_extension(".json"));
    std::string text;
    for (const nlohmann::json& segment : result["segments"])
      text += segment["text"].get<std::string>() + " ";
    const std::string spoken = zt::test::read_text_file(
        s->speech / path_from_utf8((*clip)["reference"].get<std::string>()));
    const zt::test::WordErrors errors = zt::test::word_errors(spoken, text);
    const std::string detected = result["info"]["language"];
    report << s->model_name << '\t' << compute_type << '\t' << name << '\t' << detected << '\t'
           << std::fixed << std::setprecision(3) << errors.rate() << '\n';
    EXPECT_EQ(detected, (*clip)["language"].get<std::string>());
    EXPECT_LE(errors.rate(), bound.at(compute_type).get<double>()) << "recognised: " << text;
    languages_checked.insert(language);
  }
  EXPECT_EQ(languages_checked, languages_listed) << "a language has no clip to check";
  if (const auto file = zt::test::environment_variable("ZT_REAL_MODEL_REPORT")) {
    std::ofstream(path_from_utf8(*file), std::ios::app | std::ios::binary) << report.str();
  }
}

INSTANTIATE_TEST_SUITE_P(ComputeTypes, RealModel, ::testing::Values("int8", "float32"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
