// The recognition job and the command-line tool on a generated model and synthesised speech.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/recognition/transcribe_worker.h"
#include "shell_tools.h"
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
    using zt::test::make_fixture;
    using zt::test::quote;
    const fs::path speech = *dir_ / "speech.wav";
    const fs::path padded = *dir_ / "padded.wav";
    const fs::path silence = *dir_ / "silence.wav";
    have_speech_ =
        make_fixture(speech, "espeak-ng -v ru -s 140 -w " + quote(speech) +
                                 " \"Мы сварили суп из грибов и картошки.\"") &&
        make_fixture(padded, "sox " + quote(speech) + " " + quote(padded) + " pad 1.5 2") &&
        make_fixture(silence, "sox -n -r 16000 -c 1 -b 16 " + quote(silence) + " trim 0 4");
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
    // No detector weights anywhere: the signal detector stands in and the job says so.
    b.model_cache_dir = [] { return *dir_ / "cache"; };
    b.portable_vad_weights = [] { return std::optional<fs::path>(); };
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
  const auto* notice = std::get_if<app::NoticeEvent>(&events[1]);
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice->message.find("Silero"), std::string::npos) << notice->message;
  int previous_percent = 0, count = 0;
  for (size_t i = 2; i + 1 < events.size(); ++i) {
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
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<app::DurationEvent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<app::NoticeEvent>(events[1]));
  const auto* done = std::get_if<app::DoneEvent>(&events[2]);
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

// Loads the generated model and transcribes `media` through to its last segment, with `hook` as
// the abort hook of both steps.
void transcribe_through(const fs::path& model, const fs::path& media,
                        const recognizer::AbortHook& hook) {
  recognizer::ModelOptions model_options;
  model_options.local_files_only = true;
  model_options.abort_requested = hook;
  const auto speech = recognizer::load_model_from_folder(model, model_options);
  recognizer::TranscribeOptions options;
  options.language = "ru";
  options.vad_filter = false;
  options.abort_requested = hook;
  recognizer::Transcription transcription = speech->transcribe(media, options);
  while (transcription.segments->next()) {
  }
}

TEST_F(EndToEnd, TheAbortHookStopsARunAtItsFirstTrueAnswer) {
  int asked = 0;
  transcribe_through(*dir_ / "model", *dir_ / "padded.wav", [&asked] {
    ++asked;
    return false;
  });
  // Loading asks before each weight matrix, then the audio blocks, the encoder pass and every
  // decoder step of the run ask.
  ASSERT_GT(asked, 20);

  for (const int abort_at : {1, 2, 25, asked / 2}) {
    SCOPED_TRACE("aborted at call " + std::to_string(abort_at) + " of " + std::to_string(asked));
    int calls = 0;
    EXPECT_THROW(transcribe_through(*dir_ / "model", *dir_ / "padded.wav",
                                    [&calls, abort_at] { return ++calls >= abort_at; }),
                 recognizer::RecognizerAborted);
    EXPECT_EQ(calls, abort_at) << "the run went on after the hook answered true";
  }
}

TEST_F(EndToEnd, AnotherThreadAbortsARunMidway) {
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> under_way{false};
  std::atomic<int> calls{0};
  // The run waits at its tenth question until the test has asked it to stop, so the abort comes
  // from the other thread while the run is in the middle of its work.
  const recognizer::AbortHook hook = [&] {
    if (++calls == 10) {
      under_way = true;
      while (!abort_requested.load()) std::this_thread::yield();
    }
    return abort_requested.load();
  };
  std::exception_ptr failure;
  std::thread run([&] {
    try {
      transcribe_through(*dir_ / "model", *dir_ / "padded.wav", hook);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  while (!under_way.load()) std::this_thread::yield();
  abort_requested = true;
  run.join();

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), recognizer::RecognizerAborted);
  EXPECT_EQ(calls.load(), 10);
}

#ifndef _WIN32
// The program in a child process with its error stream on a pipe, and a home folder of its own
// (its data folder lives there).
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& args, const fs::path& home) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> words{ZT_TRANSCRIBE_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The test's own environment (sanitizer settings included), with HOME replaced.
    std::vector<std::string> entries{"HOME=" + home.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).rfind("HOME=", 0) != 0) entries.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    errors_ = pipe_ends[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  ~ChildProgram() { ::close(errors_); }

  // Reads the error stream until `text` has appeared in it; false if the stream ended first.
  bool wait_for(const std::string& text) {
    char buffer[4096];
    while (read_so_far_.find(text) == std::string::npos) {
      const ssize_t n = ::read(errors_, buffer, sizeof buffer);
      if (n <= 0) return false;
      read_so_far_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void interrupt() const { ::kill(pid_, SIGINT); }

  // The exit code, or -1 when the program did not exit by itself.
  int wait_for_exit() {
    wait_for("\x01");  // drains the stream to its end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& errors() const { return read_so_far_; }

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
  std::string read_so_far_;
};
#endif

TEST_F(EndToEnd, CtrlCStopsTheProgramWithExit130AndLeavesNoFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "The console's Ctrl+C sets the same flag as SIGINT; CliRun covers that path.";
#else
  // Minutes of audio: the run is still in its first windows when the interrupt comes.
  const fs::path long_audio = *dir_ / "long.wav";
  ASSERT_EQ(std::system(("sox '" + (*dir_ / "padded.wav").string() + "' '" + long_audio.string() +
                         "' repeat 40 >/dev/null 2>&1")
                            .c_str()),
            0);
  const fs::path out_dir = *dir_ / "interrupted";
  const fs::path home = *dir_ / "home";
  fs::create_directories(out_dir);
  fs::create_directories(home);

  ChildProgram program({"--model", (*dir_ / "model").string(), "--output-dir", out_dir.string(),
                        "--json", long_audio.string(), (*dir_ / "padded.wav").string()},
                       home);
  ASSERT_TRUE(program.wait_for("распознавание начато")) << program.errors();
  program.interrupt();
  const int exit_code = program.wait_for_exit();

  EXPECT_EQ(exit_code, 130) << program.errors();
  EXPECT_NE(program.errors().find("Прервано."), std::string::npos) << program.errors();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out_dir)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
#endif
}

}  // namespace
}  // namespace tools
