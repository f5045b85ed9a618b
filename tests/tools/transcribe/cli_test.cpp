#include "tools/transcribe/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "loopback_socket.h"
#include "param_name.h"
#include "scoped_data_root.h"
#include "transcriber_core/utf8_path.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool valid;
};

class ParseArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArguments, AcceptsOrRejects) {
  const ParseCase& c = GetParam();
  if (c.valid) {
    EXPECT_NO_THROW(parse_arguments(c.args));
  } else {
    EXPECT_THROW(parse_arguments(c.args), std::invalid_argument);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArguments,
    ::testing::Values(
        ParseCase{"one_file", {"a.wav"}, true},
        ParseCase{"all_options",
                  {"--language", "auto", "--model", "small", "--output-dir", "out",
                   "--initial-prompt", "Термины.", "--no-vad", "--compute-type", "float32",
                   "--threads", "4", "--json", "a.wav", "b.mp4"},
                  true},
        ParseCase{"dash_file_after_separator", {"--", "--json"}, true},
        ParseCase{"help_alone", {"--help"}, true}, ParseCase{"no_file", {"--json"}, false},
        ParseCase{"unknown_language", {"--language", "de", "a.wav"}, false},
        ParseCase{"unknown_compute_type", {"--compute-type", "int4", "a.wav"}, false},
        ParseCase{"zero_threads", {"--threads", "0", "a.wav"}, false},
        ParseCase{"fractional_threads", {"--threads", "1.5", "a.wav"}, false},
        ParseCase{"missing_value", {"a.wav", "--model"}, false},
        ParseCase{"unknown_detector", {"--vad", "webrtc", "a.wav"}, false},
        ParseCase{"threshold_above_one", {"--vad-threshold", "1.5", "a.wav"}, false},
        ParseCase{"threshold_not_a_number", {"--vad-threshold", "0.5x", "a.wav"}, false},
        ParseCase{"threshold_nan", {"--vad-neg-threshold", "nan", "a.wav"}, false},
        ParseCase{"fractional_milliseconds", {"--vad-speech-pad-ms", "10.5", "a.wav"}, false},
        ParseCase{"negative_milliseconds", {"--vad-min-silence-duration-ms", "-1", "a.wav"}, false},
        ParseCase{"milliseconds_beyond_a_day",
                  {"--vad-min-speech-duration-ms", "86400001", "a.wav"},
                  false},
        ParseCase{"empty_number", {"--vad-max-speech-duration-s", "", "a.wav"}, false},
        ParseCase{"unknown_option", {"--fast", "a.wav"}, false}),
    zt::test::NameOfCase());

TEST(ParseArguments, DefaultsAreTheWindowsSettings) {
  const CliOptions o = parse_arguments({"x.wav"});
  EXPECT_EQ(o.language, "ru");
  EXPECT_EQ(o.vad, "silero");
  const recognizer::VadOptions reference;
  EXPECT_EQ(o.vad_parameters.threshold, reference.threshold);
  EXPECT_EQ(o.vad_parameters.neg_threshold, std::nullopt);
  EXPECT_EQ(o.vad_parameters.min_silence_duration_ms, 2000);
  EXPECT_EQ(o.vad_parameters.speech_pad_ms, 400);
  EXPECT_EQ(o.compute_type, "int8");
  EXPECT_FALSE(o.initial_prompt);
  EXPECT_TRUE(o.model.empty());
  EXPECT_FALSE(o.output_dir);
  EXPECT_FALSE(o.threads);
  const CliOptions p = parse_arguments({"--initial-prompt", "", "--", "-x.wav"});
  ASSERT_TRUE(p.initial_prompt);
  EXPECT_EQ(*p.initial_prompt, "");
  EXPECT_EQ(p.files, (std::vector<fs::path>{"-x.wav"}));
}

TEST(ParseArguments, TakesTheDetectorAndItsRules) {
  const CliOptions o = parse_arguments(
      {"--vad", "signal", "--vad-threshold", "0.6", "--vad-neg-threshold", "0.3",
       "--vad-min-speech-duration-ms", "250", "--vad-max-speech-duration-s", "30",
       "--vad-min-silence-duration-ms", "500", "--vad-speech-pad-ms", "0", "x.wav"});
  EXPECT_EQ(o.vad, "signal");
  EXPECT_EQ(o.vad_parameters.threshold, 0.6);
  EXPECT_EQ(o.vad_parameters.neg_threshold, 0.3);
  EXPECT_EQ(o.vad_parameters.min_speech_duration_ms, 250);
  EXPECT_EQ(o.vad_parameters.max_speech_duration_s, 30.0);
  EXPECT_EQ(o.vad_parameters.min_silence_duration_ms, 500);
  EXPECT_EQ(o.vad_parameters.speech_pad_ms, 0);
  EXPECT_TRUE(std::isinf(parse_arguments({"--vad-max-speech-duration-s", "inf", "x.wav"})
                             .vad_parameters.max_speech_duration_s));
  EXPECT_EQ(parse_arguments({"--vad", "silero", "--no-vad", "x.wav"}).vad, "off");
  EXPECT_EQ(parse_arguments({"--vad", "off", "x.wav"}).vad, "off");
}

// A stand-in recognizer: files named "bad*" cannot be read, others give two segments.
class ScriptedModel : public recognizer::SpeechModel {
 public:
  explicit ScriptedModel(std::vector<recognizer::TranscribeOptions>* seen) : seen_(seen) {}

  recognizer::Transcription transcribe(const fs::path& media,
                                       const recognizer::TranscribeOptions& options) override {
    seen_->push_back(options);
    if (media.filename().string().rfind("bad", 0) == 0)
      throw recognizer::RecognizerError("Файл не читается.");
    struct Stream : recognizer::SegmentStream {
      int left = 2;
      std::optional<recognizer::Segment> next() override {
        if (left == 0) return std::nullopt;
        recognizer::Segment s;
        s.id = 3 - left;
        s.start = (2 - left) * 2.0;
        s.end = s.start + 1.5;
        s.text = " слово " + std::to_string(s.id);
        s.tokens = {50364, s.id, 50439};
        --left;
        return s;
      }
    };
    recognizer::Transcription t;
    t.info.language = "ru";
    t.info.duration = 4.0;
    if (options.vad_filter && options.vad_method == recognizer::VadMethod::silero)
      t.info.vad_notice = "Детектор речи Silero недоступен.";
    t.segments = std::make_unique<Stream>();
    return t;
  }

 private:
  std::vector<recognizer::TranscribeOptions>* seen_;
};

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("zt_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "model");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  app::RecognizerBackend backend() {
    app::RecognizerBackend b;
    b.probe_duration = [](const fs::path&) { return 4.0; };
    b.load_model_from_folder = [this](const fs::path& folder, const recognizer::ModelOptions& o) {
      loaded_folders.push_back(folder);
      compute_types.push_back(o.compute_type);
      threads.push_back(o.cpu_threads);
      return std::make_unique<ScriptedModel>(&seen);
    };
    b.load_model_by_name =
        [](const std::string&,
           const recognizer::ModelOptions&) -> std::unique_ptr<recognizer::SpeechModel> {
      throw recognizer::RecognizerError("no network here");
    };
    b.portable_model_dir = [] { return std::optional<fs::path>(); };
    b.model_cache_dir = [this] { return dir_ / "cache"; };
    b.logical_processors = [] { return 2u; };
    return b;
  }

  // Runs the tool with the scripted backend; the exit code, with what it wrote to the error stream.
  std::pair<int, std::string> run_args(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = run(parse_arguments(args), backend(), out, err);
    return {code, err.str()};
  }

  std::string path(const fs::path& p) const { return transcriber_core::path_to_utf8(p); }

  fs::path dir_;
  std::vector<fs::path> loaded_folders;
  std::vector<std::string> compute_types;
  std::vector<int> threads;
  std::vector<recognizer::TranscribeOptions> seen;
};

TEST_F(CliRun, BadFileFailsAtTheEndWhileOthersAreSaved) {
  CliOptions o = parse_arguments({"--model", (dir_ / "model").string(), "--output-dir",
                                  (dir_ / "out").string(), "--json", "--no-vad", "--compute-type",
                                  "float32", "--threads", "3", "--initial-prompt", "Подсказка.",
                                  (dir_ / "bad.wav").string(), (dir_ / "good.wav").string()});
  std::ostringstream out, err;
  EXPECT_EQ(run(o, backend(), out, err), 1);

  EXPECT_NE(err.str().find("bad.wav: ошибка: Файл не читается."), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("good.wav: 88% (3.50 с, фрагментов: 2)"), std::string::npos)
      << err.str();
  for (const char* name : {"good_текст.txt", "good_с_таймкодами.txt", "good.srt", "good.json"})
    EXPECT_TRUE(fs::exists(dir_ / "out" / fs::path(reinterpret_cast<const char8_t*>(name))))
        << name;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "bad.srt"));

  // The job's requests pass through with the command line's own settings.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].vad_filter);
  EXPECT_EQ(seen[1].initial_prompt, "Подсказка.");
  EXPECT_EQ(seen[1].beam_size, 5);
  EXPECT_EQ(compute_types, (std::vector<std::string>{"float32", "float32"}));
  EXPECT_EQ(threads, (std::vector<int>{3, 3}));
  EXPECT_EQ(loaded_folders.front(), dir_ / "model");

  std::ifstream json(dir_ / "out" / "good.json");
  const auto report = nlohmann::json::parse(json);
  EXPECT_EQ(report["info"]["language"], "ru");
  ASSERT_EQ(report["segments"].size(), 2u);
  EXPECT_EQ(report["segments"][1]["text"], " слово 2");
  EXPECT_EQ(report["segments"][1]["recognized_text"], " слово 2");
  EXPECT_GE(report["info"]["model_load_seconds"].get<double>(), 0.0);
  EXPECT_EQ(report["segments"][1]["tokens"], (std::vector<int>{50364, 2, 50439}));
  EXPECT_DOUBLE_EQ(report["segments"][1]["start"].get<double>(), 2.0);
}

TEST_F(CliRun, PassesTheDetectorSettingsAndTellsAFallbackOnce) {
  struct Case {
    std::vector<std::string> args;
    bool filter;
    recognizer::VadMethod method;
    int notices;
  };
  const Case cases[] = {
      {{}, true, recognizer::VadMethod::silero, 1},
      {{"--vad", "signal", "--vad-speech-pad-ms", "100"}, true, recognizer::VadMethod::signal, 0},
      {{"--vad", "off"}, false, recognizer::VadMethod::silero, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args[1]);
    std::vector<std::string> args = {"--model", (dir_ / "model").string(), "--output-dir",
                                     (dir_ / "out").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir_ / "one.wav").string());
    args.push_back((dir_ / "two.wav").string());
    seen.clear();
    std::ostringstream out, err;
    EXPECT_EQ(run(parse_arguments(args), backend(), out, err), 0) << err.str();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].vad_filter, c.filter);
    if (c.filter) {
      EXPECT_EQ(seen[1].vad_method, c.method);
    }
    EXPECT_EQ(seen[1].vad_parameters.speech_pad_ms, c.args.size() > 2 ? 100 : 400);
    std::size_t notices = 0;
    for (std::size_t at = 0;
         (at = err.str().find("Детектор речи Silero недоступен.", at)) != std::string::npos; ++at)
      ++notices;
    EXPECT_EQ(notices, static_cast<std::size_t>(c.notices)) << err.str();
  }
}

TEST_F(CliRun, ResultsGoBesideTheSourceWithoutAnOutputFolder) {
  CliOptions o = parse_arguments(
      {"--model", (dir_ / "model").string(), "--json", (dir_ / "good.wav").string()});
  std::ostringstream out, err;
  EXPECT_EQ(run(o, backend(), out, err), 0) << err.str();
  for (const char* name : {"good_текст.txt", "good_с_таймкодами.txt", "good.srt", "good.json"})
    EXPECT_TRUE(fs::exists(dir_ / fs::path(reinterpret_cast<const char8_t*>(name)))) << name;
}

TEST_F(CliRun, UnavailableModelIsReportedForEveryFile) {
  CliOptions o = parse_arguments(
      {"--model", "small", "--output-dir", (dir_ / "out").string(), (dir_ / "a.wav").string()});
  std::ostringstream out, err;
  EXPECT_EQ(run(o, backend(), out, err), 1);
  EXPECT_NE(err.str().find("a.wav: ошибка: no network here"), std::string::npos) << err.str();
  EXPECT_TRUE(out.str().empty());
}

TEST_F(CliRun, AnInterruptStopsTheRunWithExit130AndNoFiles) {
  CliOptions o = parse_arguments({"--model", (dir_ / "model").string(), "--output-dir",
                                  (dir_ / "out").string(), "--json", (dir_ / "first.wav").string(),
                                  (dir_ / "second.wav").string()});
  std::atomic<bool> interrupted{false};
  app::RecognizerBackend b = backend();
  // Ctrl+C arrives while the first file is being measured, before its model is loaded.
  b.probe_duration = [&interrupted](const fs::path&) {
    interrupted = true;
    return 4.0;
  };
  std::ostringstream out, err;

  EXPECT_EQ(run(o, b, out, err, interrupted), 130);

  EXPECT_TRUE(loaded_folders.empty()) << "neither file got as far as its model";
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_TRUE(out.str().empty());
  EXPECT_NE(err.str().find("Прервано."), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("ошибка"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("second.wav"), std::string::npos) << err.str();
}

TEST_F(CliRun, ADataFolderThatCannotBeCreatedIsNamedWithTheReason) {
  std::ofstream(dir_ / "file") << "a file where a folder would be needed";
  zt::test::ScopedDataRoot home(dir_ / "file" / "home");
  const auto [code, err] =
      run_args({"--model", path(dir_ / "model"), path(dir_ / "out" / "good.wav")});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Не удалось создать папку «" + path(dir_ / "file" / "home")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos)
      << err;
  EXPECT_TRUE(seen.empty());
}

// Results are named after their source, so two sources of one name would overwrite each other's
// results: such a run is refused before anything is recognised.
TEST_F(CliRun, SourcesWhoseResultsWouldShareNamesAreRefusedFirst) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  for (const char* name : {"a/запись.wav", "b/запись.mp3", "a/запись.mp3", "a/другая.wav"})
    std::ofstream(dir_ / fs::path(reinterpret_cast<const char8_t*>(name))) << "x";
  const auto in = [&](const char* name) {
    return path(dir_ / fs::path(reinterpret_cast<const char8_t*>(name)));
  };
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const Case cases[] = {
      {{"--output-dir", path(dir_ / "out"), in("a/запись.wav"), in("b/запись.mp3")}, true},
      {{in("a/запись.wav"), in("a/запись.mp3")}, true},
      {{in("a/запись.wav"), in("a/запись.wav")}, true},
      {{in("a/запись.wav"), in("b/запись.mp3")}, false},
      {{"--output-dir", path(dir_ / "out"), in("a/запись.wav"), in("a/другая.wav")}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--model", path(dir_ / "model")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    seen.clear();
    const auto [code, err] = run_args(args);
    if (c.refused) {
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(seen.empty());
      EXPECT_NE(err.find("«" + c.args[c.args.size() - 2] + "» и «" + c.args.back() + "»"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(code, 0) << err;
      EXPECT_EQ(seen.size(), 2u);
    }
  }
}

// An output folder that cannot take the results is found before hours of recognition, not after.
TEST_F(CliRun, AnOutputFolderThatCannotBeWrittenIsRefusedFirst) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    fs::path folder;
    const char* problem;
  };
  std::vector<Case> cases = {{dir_ / "missing", "не существует"},
                             {dir_ / "file", "ведёт не к папке"}};
#ifdef __linux__
  // Not even the administrator may create files there.
  cases.push_back({"/proc", "нельзя записывать"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const auto [code, err] = run_args(
        {"--model", path(dir_ / "model"), "--output-dir", path(c.folder), path(dir_ / "a.wav")});
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("«" + path(c.folder) + "» " + c.problem), std::string::npos) << err;
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(fs::directory_iterator(dir_ / "out"), fs::directory_iterator());
}

// --model: a value with a path separator or naming a folder is a folder (never a model to
// download); anything else is a size name, which must be one the tool knows.
TEST_F(CliRun, ModelValuesThatLookLikePathsAreFolders) {
  struct Case {
    std::string model;
    const char* outcome;  // in the error stream
  };
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  const Case cases[] = {
      {"./modles/small", "Папка модели «./modles/small» не найдена."},
      {path(dir_ / "нет такой"), "не найдена."},
      {"modles", "Неизвестная модель «modles». Известные модели: tiny, tiny.en, base"},
      {"model", "good.wav: готово"},
      {"small", "good.wav: ошибка: no network here"},
      {"openai/whisper-small", "good.wav: ошибка: no network here"},
      {"bad--owner/model", "не является именем репозитория"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto [code, err] =
        run_args({"--model", c.model, "--output-dir", path(dir_ / "out"), path(dir_ / "good.wav")});
    EXPECT_NE(err.find(c.outcome), std::string::npos) << err;
  }
  EXPECT_EQ(loaded_folders, std::vector<fs::path>{"model"});
  fs::current_path(here);
}

// The first start without a network, through the real download against a port nobody listens
// on: the message is Russian and says where a model can be put; libcurl's English stays in the
// log's details.
TEST_F(CliRun, AnUnreachableHubSaysWhereAModelCanBePut) {
  app::RecognizerBackend b = backend();
  const std::string hub = "http://127.0.0.1:" + std::to_string(zt::test::unused_loopback_port());
  b.load_model_by_name = [hub](const std::string& name, const recognizer::ModelOptions& o) {
    recognizer::ModelOptions offline = o;
    offline.hub_base_url = hub;
    return recognizer::load_model_by_name(name, offline);
  };
  const fs::path place = dir_ / "program" / "models" / "faster-whisper-small";
  b.portable_model_place = [place] { return std::optional(place); };
  std::ostringstream out, err;
  CliOptions o = parse_arguments({"--output-dir", path(dir_ / "out"), path(dir_ / "good.wav")});
  EXPECT_EQ(run(o, b, out, err), 1);
  EXPECT_NE(err.str().find("Не удалось загрузить модель «small»: нет связи с сервером моделей"),
            std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("«" + path(place) + "»"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("«" + path(dir_ / "cache") + "»"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("onnect"), std::string::npos) << err.str();
}

TEST(MainUtf8, UsageErrorsExitWithTwo) {
  std::ostringstream out, err;
  EXPECT_EQ(main_utf8({"--language"}, out, err), 2);
  EXPECT_NE(err.str().find("Использование"), std::string::npos);
  EXPECT_EQ(main_utf8({"--help"}, out, err), 0);
}

}  // namespace
}  // namespace tools
