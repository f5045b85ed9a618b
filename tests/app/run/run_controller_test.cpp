#include "app/run/run_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/recognition/constants.h"
#include "run_harness.h"

namespace app {
namespace {

using zt::test::make_segment;
using zt::test::RunHarness;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

struct Buttons {
  bool start, save, remember;
  friend bool operator==(const Buttons&, const Buttons&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Buttons& b) {
    return out << "{start " << b.start << ", save " << b.save << ", remember " << b.remember << "}";
  }
};

Buttons buttons(const RunHarness& harness) {
  return {harness.view.states.start, harness.view.states.save, harness.view.states.remember};
}

// Runs the started job, then hands its events to the controller one poll at a time, calling
// `after_each` with the event just delivered.
void deliver_one_by_one(RunHarness& harness,
                        const std::function<void(const JobEvent&)>& after_each) {
  harness.jobs.run_all();
  std::vector<JobEvent> events;
  while (auto event = harness.state.events->try_pop()) events.push_back(std::move(*event));
  for (JobEvent& event : events) {
    const JobEvent copy = event;
    harness.state.events->push(std::move(event));
    harness.controller->poll_events();
    after_each(copy);
  }
}

TEST(ChooseFile, AsksWithTheMediaFiltersAndKeepsTheChoice) {
  RunHarness harness;
  harness.open();
  const std::filesystem::path media = harness.make_media();
  harness.view.stats = "старое";

  harness.choose(media);

  const auto asked = harness.dialogs.of_kind("open_file");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Выберите видео или аудио");
  EXPECT_EQ(asked[0].text,
            "Видео и аудио: *.mp4 *.mov *.mkv *.avi *.webm *.mp3 *.wav *.m4a *.aac *.flac "
            "*.ogg;;Все файлы: *.*");
  EXPECT_EQ(harness.state.source_path, media);
  EXPECT_EQ(harness.view.file, media.string());
  EXPECT_EQ(harness.view.status, "Файл выбран. Нажмите «РАСПОЗНАТЬ».");
  EXPECT_EQ(harness.view.stats, "");
}

TEST(ChooseFile, CancellingChangesNothing) {
  RunHarness harness;
  RunController& run = harness.open();

  run.choose_file();

  EXPECT_FALSE(harness.state.source_path.has_value());
  EXPECT_EQ(harness.view.file, "Файл не выбран");
  EXPECT_EQ(harness.view.status, "Выберите видео или аудио");
}

TEST(StartTranscription, RefusesWithoutAnExistingFile) {
  RunHarness harness;
  RunController& run = harness.open();

  run.start_transcription();  // nothing chosen
  const std::filesystem::path media = harness.make_media();
  harness.choose(media);
  std::filesystem::remove(media);
  run.start_transcription();  // chosen, then deleted
  harness.choose(harness.folder.path());
  run.start_transcription();  // a folder

  const auto errors = harness.dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.title, std::string(APP_NAME));
    EXPECT_EQ(error.text, "Сначала выберите существующий видео- или аудиофайл.");
  }
  EXPECT_EQ(harness.jobs.pending(), 0u);
  EXPECT_FALSE(harness.state.processing_started_at.has_value());
  EXPECT_EQ(buttons(harness), (Buttons{true, false, false}));
}

TEST(WholeRun, ShowsPreparationTimeProgressAndTheFinishedTranscript) {
  RunHarness harness;
  harness.script->probe_seconds = 120.0;
  harness.script->info_duration = 120.0;
  harness.script->segments = {make_segment(0.0, 30.0, " Привет, мир."),
                              make_segment(30.0, 61.0, " Второй фрагмент. ")};
  RunController& run = harness.open();
  harness.view.selected_language = "auto";
  harness.choose(harness.make_media());

  run.start_transcription();
  ASSERT_EQ(harness.jobs.pending(), 1u);
  EXPECT_EQ(buttons(harness), (Buttons{false, false, false}));
  EXPECT_EQ(harness.view.progress_text, "0% · подготовка");
  EXPECT_EQ(harness.view.status, "Подготовка файла… Программа работает.");
  EXPECT_EQ(harness.view.preview, "");
  EXPECT_TRUE(harness.state.processing_started_at.has_value());

  harness.now += 7.0;
  run.poll_events();
  EXPECT_EQ(harness.view.progress_text, "0% · подготовка 00:07");

  std::vector<std::string> progress_texts;
  deliver_one_by_one(harness, [&](const JobEvent& event) {
    progress_texts.push_back(harness.view.progress_text);
    if (std::holds_alternative<DurationEvent>(event)) {
      EXPECT_EQ(harness.view.stats, "Длительность файла: 02:00");
      EXPECT_EQ(harness.view.status,
                "Подготовка аудио и запуск распознавания… Программа работает.");
    } else if (std::holds_alternative<ProgressEvent>(event)) {
      EXPECT_TRUE(harness.state.has_transcription_progress);
      EXPECT_EQ(buttons(harness), (Buttons{false, false, false}));
    }
  });
  ASSERT_EQ(progress_texts.size(), 4u);
  EXPECT_EQ(progress_texts[0], "0% · подготовка 00:07");
  EXPECT_EQ(progress_texts[1], "25% · 00:30 из 02:00");
  EXPECT_EQ(progress_texts[2], "51% · 01:01 из 02:00");
  EXPECT_EQ(progress_texts[3], "100% · 02:00");

  EXPECT_EQ(harness.script->transcribe_options.language, std::nullopt);
  EXPECT_EQ(harness.view.progress, 100);
  EXPECT_EQ(harness.view.status, "Расшифровка готова.");
  EXPECT_EQ(harness.view.stats, "Длительность: 2.0 мин. · Символов: 29 · Фрагментов: 2");
  EXPECT_EQ(harness.view.preview, "Привет, мир.\nВторой фрагмент.");
  EXPECT_EQ(buttons(harness), (Buttons{true, true, true}));
  EXPECT_FALSE(harness.state.processing_started_at.has_value());
  EXPECT_EQ(harness.state.duration_seconds, 120.0);
  ASSERT_EQ(harness.state.segments.size(), 2u);
  EXPECT_EQ(harness.state.segments[1].text, " Второй фрагмент. ");

  // Another file afterwards keeps the transcript and the ability to save it.
  harness.choose(harness.make_media("other.wav"));
  EXPECT_EQ(harness.view.preview, "Привет, мир.\nВторой фрагмент.");
  EXPECT_EQ(buttons(harness), (Buttons{true, true, true}));
  EXPECT_EQ(harness.state.segments.size(), 2u);
}

TEST(WholeRun, TheFinishedStatusCountsDamagedAudioLeftOut) {
  struct Case {
    std::vector<recognizer::Segment> segments;
    int64_t skipped;
    const char* status;
  };
  const Case cases[] = {
      {{make_segment(0.0, 2.0, " Слово.")}, 0, "Расшифровка готова."},
      {{make_segment(0.0, 2.0, " Слово.")},
       3,
       "Расшифровка готова. Пропущено повреждённых участков звука: 3."},
      {{}, 1, "Речь не обнаружена. Пропущено повреждённых участков звука: 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RunHarness harness;
    harness.script->segments = c.segments;
    harness.script->skipped_damaged = c.skipped;
    RunController& run = harness.open();
    harness.choose(harness.make_media());
    run.start_transcription();
    harness.jobs.run_all();
    run.poll_events();
    EXPECT_EQ(harness.view.status, c.status);
  }
}

TEST(WholeRun, ProgressTextTicksOnlyUntilTheFirstSegment) {
  RunHarness harness;
  harness.script->info_duration = 60.0;
  harness.script->segments = {make_segment(0.0, 6.0, "раз")};
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();

  harness.now += 65.4;
  run.poll_events();
  EXPECT_EQ(harness.view.progress_text, "0% · подготовка 01:05");
  harness.now += 3600.0;
  run.poll_events();
  EXPECT_EQ(harness.view.progress_text, "0% · подготовка 1:01:05");

  harness.jobs.run_all();
  // Hold back `done` to look at the state between the last segment and the end.
  std::vector<JobEvent> events;
  while (auto event = harness.state.events->try_pop()) events.push_back(std::move(*event));
  ASSERT_EQ(events.size(), 3u);
  harness.state.events->push(events[0]);
  harness.state.events->push(events[1]);
  harness.now += 100.0;
  run.poll_events();
  EXPECT_EQ(harness.view.progress_text, "10% · 00:06 из 01:00");
  harness.now += 100.0;
  run.poll_events();
  EXPECT_EQ(harness.view.progress_text, "10% · 00:06 из 01:00");
}

TEST(WholeRun, ANoticeShowsInTheStatusLineUntilTheFirstSegment) {
  RunHarness harness;
  harness.script->info_duration = 60.0;
  harness.script->vad_notice = "Детектор речи Silero недоступен.";
  harness.script->segments = {make_segment(0.0, 6.0, "раз")};
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();

  std::vector<std::string> statuses;
  deliver_one_by_one(harness, [&](const JobEvent& event) {
    statuses.push_back(harness.view.status);
    if (std::holds_alternative<NoticeEvent>(event)) {
      EXPECT_FALSE(harness.state.has_transcription_progress);
      EXPECT_EQ(buttons(harness), (Buttons{false, false, false}));
    }
  });
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[1], "Детектор речи Silero недоступен.");
  EXPECT_EQ(statuses[2], "Распознавание… готово фрагментов: 1");
  EXPECT_EQ(statuses[3], "Расшифровка готова.");
}

TEST(WholeRun, NoSpeechEndsAtTheTotalWithSavingStillDisabled) {
  RunHarness harness;
  harness.script->probe_seconds = 42.0;
  harness.script->info_duration = 42.0;
  harness.script->segments = {make_segment(0.0, 1.0, "  ")};
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();

  harness.jobs.run_all();
  run.poll_events();

  EXPECT_EQ(harness.view.progress_text, "100% · 00:42");
  EXPECT_EQ(harness.view.progress, 100);
  EXPECT_EQ(harness.view.status, "Речь не обнаружена.");
  EXPECT_EQ(harness.view.stats, "Длительность файла: 00:42");
  EXPECT_EQ(harness.view.preview, "В выбранном файле не удалось обнаружить речь.");
  EXPECT_EQ(buttons(harness), (Buttons{true, false, false}));
  EXPECT_FALSE(harness.state.processing_started_at.has_value());
}

TEST(WholeRun, AFailureShowsTheBoxAndLeavesItsDetailsInTheLog) {
  RunHarness harness;
  harness.script->probe_seconds = 10.0;
  harness.script->load_failure = "Модель недоступна: нет сети.";
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  std::filesystem::create_directories(harness.data_dir);
  std::ofstream(harness.data_dir / "last-error.log") << "old details of an older failure\n";
  run.start_transcription();

  harness.jobs.run_all();
  run.poll_events();

  EXPECT_EQ(harness.view.progress_text, "Ошибка");
  EXPECT_EQ(harness.view.progress, 0);
  EXPECT_EQ(harness.view.status, "Не удалось выполнить распознавание.");
  EXPECT_EQ(buttons(harness), (Buttons{true, false, false}));
  EXPECT_FALSE(harness.state.processing_started_at.has_value());

  const std::filesystem::path log = harness.data_dir / "last-error.log";
  const std::string details = read_file(log);
  EXPECT_NE(details.find("Модель недоступна: нет сети."), std::string::npos) << details;
  EXPECT_NE(details.find("RecognizerError"), std::string::npos) << details;
  EXPECT_EQ(details.find("older failure"), std::string::npos);
  const auto lines = std::count(details.begin(), details.end(), '\n');
  EXPECT_GT(lines, 1);
#ifdef _WIN32
  size_t crlf = 0;
  for (size_t at = details.find("\r\n"); at != std::string::npos; at = details.find("\r\n", at + 2))
    ++crlf;
  EXPECT_EQ(crlf, static_cast<size_t>(lines)) << "native line ends here are CR LF";
#else
  EXPECT_EQ(details.find('\r'), std::string::npos) << "native line ends here are LF";
#endif

  const auto errors = harness.dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, std::string(APP_NAME));
  EXPECT_EQ(errors[0].text,
            "Ошибка распознавания:\nМодель недоступна: нет сети.\n\nПодробности: " + log.string());

  // The window is idle again and can start over.
  harness.script->load_failure.reset();
  run.start_transcription();
  EXPECT_EQ(harness.jobs.pending(), 1u);
}

TEST(WholeRun, AnUnwritableLogNeverHidesTheErrorBox) {
  RunHarness harness;
  harness.script->load_failure = "сбой";
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();
  // The data folder's place is taken by a file: the folder cannot be created any more.
  std::filesystem::remove_all(harness.data_dir);
  std::ofstream(harness.data_dir) << "not a folder";

  harness.jobs.run_all();
  run.poll_events();

  const auto errors = harness.dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text.rfind("Ошибка распознавания:\nсбой\n\nПодробности: ", 0), 0u)
      << errors[0].text;
  EXPECT_EQ(harness.view.status, "Не удалось выполнить распознавание.");
}

TEST(WholeRun, ARealBackgroundThreadReportsThroughThePoller) {
  RunHarness harness;
  harness.script->info_duration = 8.0;
  harness.script->segments = {make_segment(0.0, 1.0, "раз"), make_segment(1.0, 3.0, "два")};
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();
  harness.jobs.release_all();

  while (harness.state.processing_started_at.has_value()) run.poll_events();

  EXPECT_EQ(harness.view.preview, "раз\nдва");
  EXPECT_EQ(harness.view.progress_text, "100% · 00:08");
  EXPECT_TRUE(run.stop_job(std::chrono::milliseconds(0))) << "the job's thread has ended";
}

TEST(StopJob, EndsAJobInsideTheRecognizerAndJoinsItsThread) {
  RunHarness harness;
  harness.script->segments = {make_segment(0.0, 1.0, "раз"), make_segment(1.0, 2.0, "два")};
  harness.script->hold_at = 1;  // the recognizer works on the second segment until aborted
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();
  harness.jobs.release_all();
  while (!harness.state.has_transcription_progress) run.poll_events();
  EXPECT_TRUE(run.job_running());

  // Generous: the job ends as soon as it sees the flag; the limit only guards against a hang.
  EXPECT_TRUE(run.stop_job(std::chrono::minutes(1)));

  EXPECT_FALSE(run.job_running());
  std::optional<JobEvent> last;
  while (auto event = harness.state.events->try_pop()) last = std::move(event);
  ASSERT_TRUE(last && std::holds_alternative<ErrorEvent>(*last));
  EXPECT_NE(std::get<ErrorEvent>(*last).details.find("RecognizerAborted"), std::string::npos);
}

TEST(StopJob, DroppingTheControllerMidRunLeavesNoJobBehind) {
  RunHarness harness;
  harness.script->segments = {make_segment(0.0, 1.0, "раз")};
  RunController& run = harness.open();
  harness.choose(harness.make_media());
  run.start_transcription();
  ASSERT_EQ(harness.jobs.pending(), 1u);

  // The job still waits to start; it answers the abort within a millisecond, far inside the
  // controller's wait, so the controller's end joins its thread.
  harness.controller.reset();

  EXPECT_TRUE(harness.jobs.all_finished());
}

TEST(StopJob, WithoutAJobThereIsNothingToStop) {
  RunHarness harness;
  RunController& run = harness.open();
  EXPECT_FALSE(run.job_running());
  EXPECT_TRUE(run.stop_job(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace app
