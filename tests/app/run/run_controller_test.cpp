#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/recognition/constants.h"
#include "window_harness.h"

namespace app {
namespace {

using zt::test::make_segment;
using zt::test::WindowHarness;

QString text_of(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), utf8.size());
}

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

Buttons buttons(const TranscriberApp& window) {
  return {window.start_button->isEnabled(), window.save_button->isEnabled(),
          window.remember_button->isEnabled()};
}

// Runs the started job, then hands its events to the window one poll at a time, calling
// `after_each` with the event just delivered.
void deliver_one_by_one(WindowHarness& harness,
                        const std::function<void(const JobEvent&)>& after_each) {
  harness.run_jobs();
  std::vector<JobEvent> events;
  while (auto event = harness.window->events->try_pop()) events.push_back(std::move(*event));
  for (JobEvent& event : events) {
    const JobEvent copy = event;
    harness.window->events->push(std::move(event));
    harness.window->_poll_events();
    after_each(copy);
  }
}

TEST(ChooseFile, AsksWithTheMediaFiltersAndKeepsTheChoice) {
  WindowHarness harness;
  TranscriberApp& window = harness.open();
  const std::filesystem::path media = harness.make_media();
  window.stats_var.set("старое");

  harness.choose(media);

  const auto asked = harness.dialogs->of_kind("open_file");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Выберите видео или аудио");
  EXPECT_EQ(asked[0].text,
            "Видео и аудио (*.mp4 *.mov *.mkv *.avi *.webm *.mp3 *.wav *.m4a *.aac *.flac "
            "*.ogg);;Все файлы (*)");
  EXPECT_EQ(window.source_path, media);
  EXPECT_EQ(window.file_var.get(), QString::fromStdString(media.string()));
  EXPECT_EQ(window.status_var.get(), "Файл выбран. Нажмите «РАСПОЗНАТЬ».");
  EXPECT_EQ(window.stats_var.get(), "");
}

TEST(ChooseFile, CancellingChangesNothing) {
  WindowHarness harness;
  TranscriberApp& window = harness.open();

  window._choose_file();

  EXPECT_FALSE(window.source_path.has_value());
  EXPECT_EQ(window.file_var.get(), "Файл не выбран");
  EXPECT_EQ(window.status_var.get(), "Выберите видео или аудио");
}

TEST(StartTranscription, RefusesWithoutAnExistingFile) {
  WindowHarness harness;
  TranscriberApp& window = harness.open();

  window._start_transcription();  // nothing chosen
  const std::filesystem::path media = harness.make_media();
  harness.choose(media);
  std::filesystem::remove(media);
  window._start_transcription();  // chosen, then deleted
  harness.choose(harness.folder.path());
  window._start_transcription();  // a folder

  const auto errors = harness.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.title, text_of(APP_NAME));
    EXPECT_EQ(error.text, "Сначала выберите существующий видео- или аудиофайл.");
  }
  EXPECT_TRUE(harness.pending_jobs.empty());
  EXPECT_FALSE(window.processing_started_at.has_value());
  EXPECT_EQ(buttons(window), (Buttons{true, false, false}));
}

TEST(WholeRun, ShowsPreparationTimeProgressAndTheFinishedTranscript) {
  WindowHarness harness;
  harness.script->probe_seconds = 120.0;
  harness.script->info_duration = 120.0;
  harness.script->segments = {make_segment(0.0, 30.0, " Привет, мир."),
                              make_segment(30.0, 61.0, " Второй фрагмент. ")};
  TranscriberApp& window = harness.open();
  window.language_box->setCurrentIndex(1);
  harness.choose(harness.make_media());

  window._start_transcription();
  ASSERT_EQ(harness.pending_jobs.size(), 1u);
  EXPECT_EQ(buttons(window), (Buttons{false, false, false}));
  EXPECT_EQ(window.progress_var.get(), "0% · подготовка");
  EXPECT_EQ(window.status_var.get(), "Подготовка файла… Программа работает.");
  EXPECT_EQ(window.preview->toPlainText(), "");
  EXPECT_TRUE(window.processing_started_at.has_value());

  harness.now += 7.0;
  window._poll_events();
  EXPECT_EQ(window.progress_var.get(), "0% · подготовка 00:07");

  std::vector<QString> progress_texts;
  deliver_one_by_one(harness, [&](const JobEvent& event) {
    progress_texts.push_back(window.progress_var.get());
    if (std::holds_alternative<DurationEvent>(event)) {
      EXPECT_EQ(window.stats_var.get(), "Длительность файла: 02:00");
      EXPECT_EQ(window.status_var.get(),
                "Подготовка аудио и запуск распознавания… Программа работает.");
    } else if (std::holds_alternative<ProgressEvent>(event)) {
      EXPECT_TRUE(window.has_transcription_progress);
      EXPECT_EQ(buttons(window), (Buttons{false, false, false}));
    }
  });
  ASSERT_EQ(progress_texts.size(), 4u);
  EXPECT_EQ(progress_texts[0], "0% · подготовка 00:07");
  EXPECT_EQ(progress_texts[1], "25% · 00:30 из 02:00");
  EXPECT_EQ(progress_texts[2], "51% · 01:01 из 02:00");
  EXPECT_EQ(progress_texts[3], "100% · 02:00");

  EXPECT_EQ(harness.script->transcribe_options.language, std::nullopt);
  EXPECT_EQ(window.progress->value(), 100);
  EXPECT_EQ(window.status_var.get(), "Расшифровка готова.");
  EXPECT_EQ(window.stats_var.get(), "Длительность: 2.0 мин. · Символов: 29 · Фрагментов: 2");
  EXPECT_EQ(window.preview->toPlainText(), "Привет, мир.\nВторой фрагмент.");
  EXPECT_EQ(buttons(window), (Buttons{true, true, true}));
  EXPECT_FALSE(window.processing_started_at.has_value());
  EXPECT_EQ(window.duration_seconds, 120.0);
  ASSERT_EQ(window.segments.size(), 2u);
  EXPECT_EQ(window.segments[1].text, " Второй фрагмент. ");

  // Another file afterwards keeps the transcript and the ability to save it.
  harness.choose(harness.make_media("other.wav"));
  EXPECT_EQ(window.preview->toPlainText(), "Привет, мир.\nВторой фрагмент.");
  EXPECT_EQ(buttons(window), (Buttons{true, true, true}));
  EXPECT_EQ(window.segments.size(), 2u);
}

TEST(WholeRun, ProgressTextTicksOnlyUntilTheFirstSegment) {
  WindowHarness harness;
  harness.script->info_duration = 60.0;
  harness.script->segments = {make_segment(0.0, 6.0, "раз")};
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  window._start_transcription();

  harness.now += 65.4;
  window._poll_events();
  EXPECT_EQ(window.progress_var.get(), "0% · подготовка 01:05");
  harness.now += 3600.0;
  window._poll_events();
  EXPECT_EQ(window.progress_var.get(), "0% · подготовка 1:01:05");

  harness.run_jobs();
  // Hold back `done` to look at the state between the last segment and the end.
  std::vector<JobEvent> events;
  while (auto event = window.events->try_pop()) events.push_back(std::move(*event));
  ASSERT_EQ(events.size(), 3u);
  window.events->push(events[0]);
  window.events->push(events[1]);
  harness.now += 100.0;
  window._poll_events();
  EXPECT_EQ(window.progress_var.get(), "10% · 00:06 из 01:00");
  harness.now += 100.0;
  window._poll_events();
  EXPECT_EQ(window.progress_var.get(), "10% · 00:06 из 01:00");
}

TEST(WholeRun, NoSpeechEndsAtTheTotalWithSavingStillDisabled) {
  WindowHarness harness;
  harness.script->probe_seconds = 42.0;
  harness.script->info_duration = 42.0;
  harness.script->segments = {make_segment(0.0, 1.0, "  ")};
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  window._start_transcription();

  harness.run_jobs();
  window._poll_events();

  EXPECT_EQ(window.progress_var.get(), "100% · 00:42");
  EXPECT_EQ(window.progress->value(), 100);
  EXPECT_EQ(window.status_var.get(), "Речь не обнаружена.");
  EXPECT_EQ(window.stats_var.get(), "Длительность файла: 00:42");
  EXPECT_EQ(window.preview->toPlainText(), "В выбранном файле не удалось обнаружить речь.");
  EXPECT_EQ(buttons(window), (Buttons{true, false, false}));
  EXPECT_FALSE(window.processing_started_at.has_value());
}

TEST(WholeRun, AFailureShowsTheBoxAndLeavesItsDetailsInTheLog) {
  WindowHarness harness;
  harness.script->probe_seconds = 10.0;
  harness.script->load_failure = "Модель недоступна: нет сети.";
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  std::filesystem::create_directories(harness.data_dir);
  std::ofstream(harness.data_dir / "last-error.log") << "old details of an older failure\n";
  window._start_transcription();

  harness.run_jobs();
  window._poll_events();

  EXPECT_EQ(window.progress_var.get(), "Ошибка");
  EXPECT_EQ(window.progress->value(), 0);
  EXPECT_EQ(window.status_var.get(), "Не удалось выполнить распознавание.");
  EXPECT_EQ(buttons(window), (Buttons{true, false, false}));
  EXPECT_FALSE(window.processing_started_at.has_value());

  const std::filesystem::path log = harness.data_dir / "last-error.log";
  const std::string details = read_file(log);
  EXPECT_NE(details.find("Модель недоступна: нет сети."), std::string::npos) << details;
  EXPECT_NE(details.find("RecognizerError"), std::string::npos) << details;
  EXPECT_EQ(details.find("older failure"), std::string::npos);
  EXPECT_EQ(details.find('\r'), std::string::npos) << "native line ends here are LF";

  const auto errors = harness.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, text_of(APP_NAME));
  EXPECT_EQ(errors[0].text, "Ошибка распознавания:\nМодель недоступна: нет сети.\n\nПодробности: " +
                                QString::fromStdString(log.string()));

  // The window is idle again and can start over.
  harness.script->load_failure.reset();
  window._start_transcription();
  EXPECT_EQ(harness.pending_jobs.size(), 1u);
}

TEST(WholeRun, AnUnwritableLogNeverHidesTheErrorBox) {
  WindowHarness harness;
  harness.script->load_failure = "сбой";
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  window._start_transcription();
  // The data folder's place is taken by a file: the folder cannot be created any more.
  std::filesystem::remove_all(harness.data_dir);
  std::ofstream(harness.data_dir) << "not a folder";

  harness.run_jobs();
  window._poll_events();

  const auto errors = harness.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.startsWith("Ошибка распознавания:\nсбой\n\nПодробности: "))
      << errors[0].text.toStdString();
  EXPECT_EQ(window.status_var.get(), "Не удалось выполнить распознавание.");
}

TEST(WholeRun, ClosingTheWindowWhileAJobRunsIsSafe) {
  WindowHarness harness;
  harness.script->segments = {make_segment(0.0, 1.0, "раз")};
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  window._start_transcription();

  harness.window.reset();
  harness.run_jobs();  // the job finishes after its window is gone
  SUCCEED();
}

TEST(WholeRun, ARealBackgroundThreadReportsThroughThePoller) {
  WindowHarness harness;
  harness.script->info_duration = 8.0;
  harness.script->segments = {make_segment(0.0, 1.0, "раз"), make_segment(1.0, 3.0, "два")};
  TranscriberApp& window = harness.open();
  harness.choose(harness.make_media());
  window._start_transcription();
  run_detached(std::move(harness.pending_jobs.front()));
  harness.pending_jobs.clear();

  while (window.processing_started_at.has_value()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    window._poll_events();
  }

  EXPECT_EQ(window.preview->toPlainText(), "раз\nдва");
  EXPECT_EQ(window.progress_var.get(), "100% · 00:08");
  while (running_detached_jobs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace app
