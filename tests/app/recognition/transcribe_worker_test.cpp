#include "app/recognition/transcribe_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "app/recognition/constants.h"
#include "scripted_recognizer.h"

namespace transcriber_core {
void PrintTo(const TranscriptSegment& segment, std::ostream* out) {
  *out << "{" << segment.start << ", " << segment.end << ", \"" << segment.text << "\"}";
}
}  // namespace transcriber_core

namespace app {
namespace {

using transcriber_core::TranscriptSegment;
using zt::test::make_segment;
using zt::test::RecognizerScript;

std::vector<JobEvent> drain(EventQueue& queue) {
  std::vector<JobEvent> events;
  while (auto event = queue.try_pop()) events.push_back(std::move(*event));
  return events;
}

std::vector<JobEvent> run_job(const std::shared_ptr<RecognizerScript>& script,
                              const std::string& language = "ru",
                              std::shared_ptr<const CorrectionDictionary> dictionary = nullptr,
                              std::optional<RecognizerBackend> backend = std::nullopt) {
  auto queue = std::make_shared<EventQueue>();
  if (!dictionary) dictionary = std::make_shared<CorrectionDictionary>();
  _transcribe_worker({"/media/lecture.mp4", language}, queue, dictionary,
                     backend ? *backend : zt::test::scripted_backend(script));
  return drain(*queue);
}

template <typename Kind>
const Kind& as(const JobEvent& event) {
  EXPECT_TRUE(std::holds_alternative<Kind>(event)) << "event index " << event.index();
  return std::get<Kind>(event);
}

TEST(RecognitionThreads, AllProcessorsButOneAtMostEight) {
  const std::pair<unsigned, int> cases[] = {{0, 3}, {1, 1}, {2, 1}, {3, 2},
                                            {4, 3}, {8, 7}, {9, 8}, {64, 8}};
  for (const auto& [processors, threads] : cases) {
    EXPECT_EQ(recognition_threads(processors), threads) << processors << " processors";
  }
}

TEST(ProgressPercent, RoundsTiesToEvenAndStopsShortOfHundred) {
  struct Case {
    double position, total;
    int percent;
  };
  const Case cases[] = {{30, 120, 25},  {119.9, 120, 99}, {1, 8, 12}, {3, 8, 38},   {120, 120, 99},
                        {130, 120, 99}, {5, 0, 0},        {0, 60, 0}, {0.3, 60, 0}, {-1, 60, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(progress_percent(c.position, c.total), c.percent) << c.position << " of " << c.total;
  }
}

TEST(RecognitionJob, ReportsDurationProgressAndDoneInOrder) {
  auto script = std::make_shared<RecognizerScript>();
  script->probe_seconds = 121.5;
  script->info_duration = 120.0;
  script->segments = {make_segment(0.0, 30.0, " Привет"), make_segment(30.0, 60.0, "мир ")};
  script->skipped_damaged = 3;

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(as<DurationEvent>(events[0]).seconds, 121.5);
  const ProgressEvent& first = as<ProgressEvent>(events[1]);
  EXPECT_EQ(first.percent, 25);
  EXPECT_EQ(first.position, 30.0);
  EXPECT_EQ(first.total, 120.0);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(as<ProgressEvent>(events[2]).percent, 50);
  EXPECT_EQ(as<ProgressEvent>(events[2]).count, 2);
  const DoneEvent& done = as<DoneEvent>(events[3]);
  EXPECT_EQ(done.total, 120.0);
  EXPECT_EQ(done.skipped_damaged, 3);
  const std::vector<TranscriptSegment> expected = {{0.0, 30.0, " Привет"}, {30.0, 60.0, "мир "}};
  EXPECT_EQ(done.segments, expected);
}

TEST(RecognitionJob, LoadsTheNamedModelIntoTheCacheWithoutAPortableOne) {
  auto script = std::make_shared<RecognizerScript>();
  script->cache_dir = "/data/models";
  script->processors = 8;

  run_job(script);

  EXPECT_EQ(script->loaded_by, "name");
  EXPECT_EQ(script->loaded_name, "small");
  EXPECT_EQ(script->model_options.device, "cpu");
  EXPECT_EQ(script->model_options.compute_type, "int8");
  EXPECT_EQ(script->model_options.cpu_threads, 7);
  EXPECT_EQ(script->model_options.download_root, std::filesystem::path("/data/models"));
  EXPECT_FALSE(script->model_options.local_files_only);
  EXPECT_EQ(script->transcribed, std::filesystem::path("/media/lecture.mp4"));
  EXPECT_EQ(script->transcribe_options.language, std::optional<std::string>("ru"));
  EXPECT_TRUE(script->transcribe_options.vad_filter);
  EXPECT_EQ(script->transcribe_options.beam_size, 5);
  EXPECT_EQ(script->transcribe_options.initial_prompt, TERMS_PROMPT);
}

TEST(RecognitionJob, PrefersThePortableModelWithLocalFilesOnly) {
  auto script = std::make_shared<RecognizerScript>();
  script->portable_dir = "/opt/app/models/faster-whisper-small";
  script->processors = 2;

  run_job(script);

  EXPECT_EQ(script->loaded_by, "folder");
  EXPECT_EQ(script->loaded_folder, *script->portable_dir);
  EXPECT_TRUE(script->model_options.local_files_only);
  EXPECT_EQ(script->model_options.compute_type, "int8");
  EXPECT_EQ(script->model_options.cpu_threads, 1);
}

// The detector's weights are looked for beside the program, then in the model cache (fetched
// there only when the model may be fetched too).
TEST(RecognitionJob, PassesWhereTheDetectorWeightsAre) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> portable_model;
    bool cache_fails;
    std::filesystem::path download_root;
  };
  const Case cases[] = {
      {"cached model", std::nullopt, false, "/data/models"},
      {"portable model", "/opt/app/models/faster-whisper-small", false, "/data/models"},
      {"portable model, no data folder", "/opt/app/models/faster-whisper-small", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<RecognizerScript>();
    script->portable_dir = c.portable_model;
    script->cache_dir = "/data/models";
    script->portable_vad_weights = "/opt/app/models/silero_vad_v6.onnx";
    RecognizerBackend backend = zt::test::scripted_backend(script);
    if (c.cache_fails)
      backend.model_cache_dir = []() -> std::filesystem::path {
        throw std::runtime_error("no data folder");
      };
    const std::vector<JobEvent> events = run_job(script, "ru", nullptr, backend);
    as<DoneEvent>(events.back());
    EXPECT_EQ(script->model_options.vad_weights, *script->portable_vad_weights);
    EXPECT_EQ(script->model_options.download_root, c.download_root);
    EXPECT_EQ(script->transcribe_options.vad_method, recognizer::VadMethod::silero);
  }
}

TEST(RecognitionJob, TellsOnceWhyTheSignalDetectorStandsIn) {
  auto script = std::make_shared<RecognizerScript>();
  script->info_duration = 10.0;
  script->vad_notice = "Детектор речи Silero недоступен.";
  script->segments = {make_segment(0, 5, "а"), make_segment(5, 10, "б")};

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 5u);
  as<DurationEvent>(events[0]);
  EXPECT_EQ(as<NoticeEvent>(events[1]).message, script->vad_notice);
  as<ProgressEvent>(events[2]);
  as<ProgressEvent>(events[3]);
  as<DoneEvent>(events[4]);
}

TEST(RecognitionJob, MapsTheLanguageSelection) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ru", "ru"}, {"en", "en"}, {"auto", std::nullopt}};
  for (const auto& [selection, passed] : cases) {
    auto script = std::make_shared<RecognizerScript>();
    run_job(script, selection);
    EXPECT_EQ(script->transcribe_options.language, passed) << selection;
  }
}

TEST(RecognitionJob, AppliesTheDictionaryToTheFinishedUntrimmedTexts) {
  auto script = std::make_shared<RecognizerScript>();
  script->segments = {make_segment(0, 1, " семь сем "), make_segment(1, 2, "")};
  auto dictionary = std::make_shared<CorrectionDictionary>();
  dictionary->store("сем", "7");
  dictionary->store("семь", "7");

  const std::vector<JobEvent> events = run_job(script, "ru", dictionary);

  const DoneEvent& done = as<DoneEvent>(events.back());
  const std::vector<TranscriptSegment> expected = {{0, 1, " 7 7 "}, {1, 2, ""}};
  EXPECT_EQ(done.segments, expected);
}

TEST(RecognitionJob, TotalZeroGivesZeroPercentAndUnreadableDurationGivesZero) {
  auto script = std::make_shared<RecognizerScript>();
  script->probe_throws = true;
  script->info_duration = 0.0;
  script->segments = {make_segment(0, 5, "а"), make_segment(5, 10, "б")};

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(as<DurationEvent>(events[0]).seconds, 0.0);
  EXPECT_EQ(as<ProgressEvent>(events[1]).percent, 0);
  EXPECT_EQ(as<ProgressEvent>(events[2]).percent, 0);
  EXPECT_EQ(as<ProgressEvent>(events[2]).total, 0.0);
  EXPECT_EQ(as<DoneEvent>(events[3]).total, 0.0);
}

TEST(RecognitionJob, NoSpeechSendsNoProgressAndAnEmptyDone) {
  auto script = std::make_shared<RecognizerScript>();
  script->info_duration = 42.0;

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 2u);
  as<DurationEvent>(events[0]);
  EXPECT_TRUE(as<DoneEvent>(events[1]).segments.empty());
  EXPECT_EQ(as<DoneEvent>(events[1]).total, 42.0);
}

TEST(RecognitionJob, AModelThatCannotLoadEndsWithOneErrorAfterDuration) {
  auto script = std::make_shared<RecognizerScript>();
  script->probe_seconds = 10.0;
  script->load_failure = "Нет сети: модель не скачана.";

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 2u);
  as<DurationEvent>(events[0]);
  const ErrorEvent& error = as<ErrorEvent>(events[1]);
  EXPECT_EQ(error.message, "Нет сети: модель не скачана.");
  EXPECT_NE(error.details.find("RecognizerError"), std::string::npos) << error.details;
  EXPECT_NE(error.details.find("Нет сети: модель не скачана."), std::string::npos);
  EXPECT_NE(error.details.find("загрузка модели"), std::string::npos) << error.details;
  EXPECT_NE(error.details.find('\n'), std::string::npos);
}

TEST(RecognitionJob, AFailureMidStreamEndsWithOneErrorAfterTheProgressSoFar) {
  auto script = std::make_shared<RecognizerScript>();
  script->info_duration = 100.0;
  script->segments = {make_segment(0, 10, "раз"), make_segment(10, 20, "два")};
  script->stream_failure = "Декодер сломался";
  script->fail_at = 1;

  const std::vector<JobEvent> events = run_job(script);

  ASSERT_EQ(events.size(), 3u);
  as<DurationEvent>(events[0]);
  EXPECT_EQ(as<ProgressEvent>(events[1]).count, 1);
  const ErrorEvent& error = as<ErrorEvent>(events[2]);
  EXPECT_EQ(error.message, "Декодер сломался");
  EXPECT_NE(error.details.find("фрагмента 2"), std::string::npos) << error.details;
}

TEST(RecognitionJob, AnUnavailableRecognizerFailsBeforeAnythingElse) {
  auto script = std::make_shared<RecognizerScript>();
  RecognizerBackend backend = zt::test::scripted_backend(script);
  backend.load_model_by_name = nullptr;

  const std::vector<JobEvent> events = run_job(script, "ru", nullptr, backend);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(as<ErrorEvent>(events[0]).message.empty());
}

TEST(RecognitionJob, AnAbortEndsTheJobWithOneErrorNamingTheAbort) {
  auto script = std::make_shared<RecognizerScript>();
  script->segments = {make_segment(0, 1, "раз")};
  auto queue = std::make_shared<EventQueue>();
  AbortFlag abort_requested{true};

  _transcribe_worker({"/media/lecture.mp4", "ru"}, queue, nullptr,
                     zt::test::scripted_backend(script), &abort_requested);

  const std::vector<JobEvent> events = drain(*queue);
  ASSERT_EQ(events.size(), 2u);
  as<DurationEvent>(events[0]);
  const ErrorEvent& error = as<ErrorEvent>(events[1]);
  EXPECT_EQ(error.message, recognizer::RecognizerAborted().what());
  EXPECT_NE(error.details.find("RecognizerAborted"), std::string::npos) << error.details;
}

TEST(RecognitionJob, HandsTheAbortFlagToTheRecognizer) {
  auto script = std::make_shared<RecognizerScript>();
  AbortFlag abort_requested{false};
  auto queue = std::make_shared<EventQueue>();

  _transcribe_worker({"/media/lecture.mp4", "ru"}, queue, nullptr,
                     zt::test::scripted_backend(script), &abort_requested);

  ASSERT_TRUE(script->model_options.abort_requested);
  ASSERT_TRUE(script->transcribe_options.abort_requested);
  EXPECT_FALSE(script->model_options.abort_requested());
  abort_requested = true;
  EXPECT_TRUE(script->model_options.abort_requested());
  EXPECT_TRUE(script->transcribe_options.abort_requested());
  // Without a flag the recognizer is never asked.
  run_job(script);
  EXPECT_FALSE(script->model_options.abort_requested);
}

TEST(JobThread, AJobOwnsWhatItUsesAfterItsStarterIsGone) {
  auto script = std::make_shared<RecognizerScript>();
  script->segments = {make_segment(0, 1, "раз")};
  auto queue = std::make_shared<EventQueue>();
  std::weak_ptr<EventQueue> watched = queue;
  JobThread job;
  {
    auto dictionary = std::make_shared<CorrectionDictionary>();
    job = JobThread([inputs = JobInputs{"/media/a.wav", "auto"}, queue,
                     dictionary = std::shared_ptr<const CorrectionDictionary>(dictionary),
                     backend = zt::test::scripted_backend(script)](const AbortFlag& abort) {
      _transcribe_worker(inputs, queue, dictionary, backend, &abort);
    });
  }
  job.wait();
  EXPECT_FALSE(job.running());
  const std::vector<JobEvent> events = drain(*queue);
  queue.reset();
  EXPECT_TRUE(watched.expired());
  ASSERT_EQ(events.size(), 3u);
  as<DoneEvent>(events[2]);
}

TEST(JobThread, StopAsksTheJobToEndAndJoinsItsThread) {
  std::atomic<bool> started{false};
  JobThread job([&started](const AbortFlag& abort_requested) {
    started = true;
    while (!abort_requested.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(job.running());

  // Generous: the job ends as soon as it sees the flag; the limit only guards against a hang.
  EXPECT_TRUE(job.stop(std::chrono::minutes(1)));
  EXPECT_FALSE(job.running());
  EXPECT_TRUE(job.stop(std::chrono::milliseconds(0))) << "stopping an ended job is harmless";
}

TEST(JobThread, AJobThatDoesNotStopInTimeIsLeftToEndByItself) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  JobThread job([release](const AbortFlag&) {
    while (!release->load()) std::this_thread::yield();
  });

  EXPECT_FALSE(job.stop(std::chrono::milliseconds(0)));
  EXPECT_TRUE(job.running());
  *release = true;
  while (job.running()) std::this_thread::yield();
}

TEST(JobThread, AnEmptyHandleHasNoJob) {
  JobThread job;
  EXPECT_FALSE(job.running());
  EXPECT_TRUE(job.stop(std::chrono::milliseconds(0)));
  job.wait();
}

}  // namespace
}  // namespace app
