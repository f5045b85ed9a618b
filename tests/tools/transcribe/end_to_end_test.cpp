// The recognition job and the command-line tool on a generated model and synthesised speech.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/recognition/transcribe_worker.h"
#include "tools/make-test-model/test_model.h"
#include "tools/transcribe/cli.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / "zt_transcribe_e2e");
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    recognizer::test_model::TestModelOptions options;
    options.seed = 7;
    recognizer::test_model::write_test_model(*dir_ / "model", options);
    // Speech between stretches of silence, at the synthesiser's own rate (the job resamples).
    const std::string speech = (*dir_ / "speech.wav").string();
    const std::string padded = (*dir_ / "padded.wav").string();
    have_speech_ =
        std::system(("espeak-ng -v ru -s 140 -w '" + speech +
                     "' 'Мы сварили суп из грибов и картошки.' >/dev/null 2>&1")
                        .c_str()) == 0 &&
        std::system(("sox '" + speech + "' '" + padded + "' pad 1.5 2 >/dev/null 2>&1").c_str()) ==
            0;
    have_speech_ = have_speech_ &&
                   std::system(("sox -n -r 16000 -c 1 -b 16 '" + (*dir_ / "silence.wav").string() +
                                "' trim 0 4 >/dev/null 2>&1")
                                   .c_str()) == 0;
    std::ofstream(*dir_ / "corrupt.mp3", std::ios::binary) << std::string(4096, '\x5a');
    fs::create_directories(*dir_ / "broken_model");
    for (const char* name : {"config.json", "vocabulary.txt", "tokenizer.json"})
      fs::copy_file(*dir_ / "model" / name, *dir_ / "broken_model" / name);
    std::ofstream(*dir_ / "broken_model" / "model.bin", std::ios::binary) << "\x06\0\0\0trunc";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (!have_speech_) GTEST_SKIP() << "espeak-ng or sox is not available";
  }

  static app::RecognizerBackend backend(const fs::path& model) {
    app::RecognizerBackend b = app::default_backend();
    b.portable_model_dir = [model] { return std::optional(model); };
    b.load_model_by_name =
        [](const std::string&,
           const recognizer::ModelOptions&) -> std::unique_ptr<recognizer::SpeechModel> {
      throw recognizer::RecognizerError("no download in tests");
    };
    return b;
  }

  static std::vector<app::JobEvent> run_job(const fs::path& media, const fs::path& model) {
    auto events = std::make_shared<app::EventQueue>();
    app::_transcribe_worker(app::JobInputs{media, "auto"}, events, nullptr, backend(model));
    std::vector<app::JobEvent> out;
    while (auto e = events->try_pop()) out.push_back(std::move(*e));
    return out;
  }

  static fs::path* dir_;
  static bool have_speech_;
};

fs::path* EndToEnd::dir_ = nullptr;
bool EndToEnd::have_speech_ = false;

TEST_F(EndToEnd, JobReportsDurationProgressAndOneDone) {
  const auto events = run_job(*dir_ / "padded.wav", *dir_ / "model");
  ASSERT_GE(events.size(), 2u);
  const auto* duration = std::get_if<app::DurationEvent>(&events.front());
  ASSERT_NE(duration, nullptr);
  EXPECT_GT(duration->seconds, 3.0);
  const auto* done = std::get_if<app::DoneEvent>(&events.back());
  ASSERT_NE(done, nullptr) << (std::holds_alternative<app::ErrorEvent>(events.back())
                                   ? std::get<app::ErrorEvent>(events.back()).message
                                   : "");
  EXPECT_NEAR(done->total, duration->seconds, 0.05);
  // The generated model transcribes the speech into something: the checks below need segments.
  ASSERT_FALSE(done->segments.empty());
  int previous_percent = 0, count = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const auto* p = std::get_if<app::ProgressEvent>(&events[i]);
    ASSERT_NE(p, nullptr) << "event " << i;
    EXPECT_GE(p->percent, previous_percent);
    EXPECT_EQ(p->count, ++count);
    previous_percent = p->percent;
  }
  EXPECT_EQ(static_cast<size_t>(count), done->segments.size());
  for (const auto& s : done->segments) {
    EXPECT_GE(s.start, 0.0);
    EXPECT_LE(s.start, s.end);
    // A random model's timestamps may run past the end of the audio (the reference does not
    // clip them either), but never past the window they were decoded in.
    EXPECT_LT(s.start, done->total + 30.0);
  }
}

TEST_F(EndToEnd, SilentFileGivesNoProgressAndAnEmptyDone) {
  const auto events = run_job(*dir_ / "silence.wav", *dir_ / "model");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::DurationEvent>(events[0]));
  const auto* done = std::get_if<app::DoneEvent>(&events[1]);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->segments.empty());
  EXPECT_DOUBLE_EQ(done->total, 4.0);
}

TEST_F(EndToEnd, CorruptMediaEndsWithOneReadableError) {
  const auto events = run_job(*dir_ / "corrupt.mp3", *dir_ / "model");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::DurationEvent>(events[0]));
  const auto* error = std::get_if<app::ErrorEvent>(&events[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find("corrupt.mp3"), std::string::npos) << error->message;
}

TEST_F(EndToEnd, BrokenModelFolderEndsWithOneReadableError) {
  const auto events = run_job(*dir_ / "padded.wav", *dir_ / "broken_model");
  ASSERT_EQ(events.size(), 2u);
  const auto* error = std::get_if<app::ErrorEvent>(&events[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find("model.bin"), std::string::npos) << error->message;
}

TEST_F(EndToEnd, CommandLineWritesTheThreeFiles) {
  const fs::path out_dir = *dir_ / "out";
  fs::create_directories(out_dir);
  const CliOptions options = parse_arguments(
      {"--model", (*dir_ / "model").string(), "--output-dir", out_dir.string(), "--language", "ru",
       "--json", (*dir_ / "padded.wav").string(), (*dir_ / "corrupt.mp3").string()});
  std::ostringstream out, err;
  EXPECT_EQ(run(options, backend(*dir_ / "model"), out, err), 1);
  EXPECT_TRUE(fs::exists(out_dir / "padded.srt")) << err.str();
  EXPECT_TRUE(fs::exists(out_dir / "padded.json"));
  EXPECT_TRUE(fs::exists(out_dir / fs::path(u8"padded_текст.txt")));
  EXPECT_TRUE(fs::exists(out_dir / fs::path(u8"padded_с_таймкодами.txt")));
  EXPECT_NE(err.str().find("corrupt.mp3: ошибка:"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace tools
