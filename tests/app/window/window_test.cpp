#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <fstream>
#include <memory>
#include <utility>

#include "app/recognition/constants.h"
#include "window_harness.h"

namespace app {
namespace {

using zt::test::WindowHarness;

QString text_of(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), utf8.size());
}

void send_wheel(QWidget* target, int delta) {
  const QPointF position(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent event(position, target->mapToGlobal(position), QPoint(), QPoint(0, delta),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

void press_keys(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers, int times = 1) {
  for (int i = 0; i < times; ++i) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
  }
}

// Puts the keyboard focus into the preview, as a click into it would.
void focus_preview(test::WindowInside& window) {
  window.app.show();
  window.app.activateWindow();
  window.preview->setFocus(Qt::MouseFocusReason);
  QFocusEvent focus_in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(window.preview, &focus_in);
  QApplication::processEvents();
}

// Shows the window at a height where the page is taller than the window.
test::WindowInside& shown_window(WindowHarness& harness) {
  test::WindowInside& window = harness.open();
  window.app.resize(980, 600);
  window.app.show();
  QApplication::processEvents();
  return window;
}

TEST(MainWindow, StartsWithItsTextsSizesAndButtons) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  EXPECT_EQ(window.app.windowTitle(), text_of(APP_NAME));
  EXPECT_EQ(window.app.minimumSize(), QSize(840, 600));
  EXPECT_EQ(window.app.size(), QSize(980, 820));
  EXPECT_EQ(window.file_var.get(), "Файл не выбран");
  EXPECT_EQ(window.status_var.get(), "Выберите видео или аудио");
  EXPECT_EQ(window.stats_var.get(), "");
  EXPECT_EQ(window.progress_var.get(), "0%");
  EXPECT_EQ(window.language_var.get(), "ru");
  EXPECT_EQ(window.dictionary_var.get(), "СЛОВАРЬ: 0");
  EXPECT_TRUE(window.start_button->isEnabled());
  EXPECT_FALSE(window.save_button->isEnabled());
  EXPECT_FALSE(window.remember_button->isEnabled());
  EXPECT_EQ(window.progress->value(), 0);
  EXPECT_TRUE(window.preview->isReadOnly());
  EXPECT_FALSE(window.state.processing_started_at.has_value());
  EXPECT_FALSE(window.state.source_path.has_value());
}

TEST(MainWindow, CountsTheStoredCorrectionsOnTheDictionaryButton) {
  WindowHarness harness;
  std::filesystem::create_directories(harness.data_dir);
  std::ofstream(harness.data_dir / "dictionary.json")
      << "{\n  \"а\": \"б\",\n  \"в\": \"г\",\n  \"д\": \"е\"\n}";
  test::WindowInside& window = harness.open();

  EXPECT_EQ(window.dictionary_var.get(), "СЛОВАРЬ: 3");
  EXPECT_EQ(window.dictionary_button->text(), "СЛОВАРЬ: 3");
  EXPECT_EQ(window.dictionary->size(), 3u);
}

TEST(MainWindow, LanguageBoxOffersThreeCodesAndTakesNoTypedText) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  EXPECT_FALSE(window.language_box->isEditable());
  ASSERT_EQ(window.language_box->count(), 3);
  EXPECT_EQ(window.language_box->itemText(0), "ru");
  EXPECT_EQ(window.language_box->itemText(1), "auto");
  EXPECT_EQ(window.language_box->itemText(2), "en");
  window.language_box->setCurrentIndex(2);
  EXPECT_EQ(window.language_var.get(), "en");
}

TEST(MainWindow, BannerButtonsOpenTheirAddresses) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  window.tools_button->click();
  window.video_button->click();

  const auto opened = harness.dialogs->of_kind("open_url");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].text.startsWith("https://"));
  EXPECT_TRUE(opened[1].text.startsWith("https://"));
  EXPECT_NE(opened[0].text, opened[1].text);
  EXPECT_TRUE(harness.dialogs->of_kind("copyable_info").empty());
}

TEST(MainWindow, ALinkTheBrowserCannotOpenShowsItsAddressToCopy) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  harness.dialogs->browser_opens = false;

  window.video_button->click();

  const auto opened = harness.dialogs->of_kind("open_url");
  ASSERT_EQ(opened.size(), 1u);
  const auto boxes = harness.dialogs->of_kind("copyable_info");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, text_of(APP_NAME));
  EXPECT_EQ(boxes[0].text.split('\n').last(), opened[0].text) << "the address on a line of its own";
  EXPECT_TRUE(harness.dialogs->of_kind("error").empty());
}

TEST(QtDialogBoxes, TheAddressBoxLetsTheUserSelectItsText) {
  zt::test::qt_application();
  const std::unique_ptr<DialogService> dialogs = make_qt_dialogs(nullptr);
  QString text;
  Qt::TextInteractionFlags flags;
  // The box is modal: look at it from the event loop it runs, then close it.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    text = box->text();
    flags = box->textInteractionFlags();
    box->accept();
  });

  dialogs->copyable_info("Заголовок", "Адрес:\nhttps://example.org/страница");

  EXPECT_EQ(text, "Адрес:\nhttps://example.org/страница");
  EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByMouse));
  EXPECT_TRUE(flags.testFlag(Qt::TextSelectableByKeyboard));
}

TEST(MainWindow, PollerIsArmedFromConstruction) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  const auto timers = window.app.findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(timers.size(), 1);
  EXPECT_TRUE(timers[0]->isActive());
  EXPECT_EQ(timers[0]->interval(), 120);
  window._poll_events();
  EXPECT_TRUE(timers[0]->isActive());
}

TEST(MainWindow, PreviewShowsTheValueAndReportsASelectionWithLineFeeds) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  window._set_preview("первая строка\nвторая строка");
  EXPECT_EQ(window.preview->toPlainText(), "первая строка\nвторая строка");
  EXPECT_EQ(window._preview_selection(), "");

  QTextCursor cursor = window.preview->textCursor();
  cursor.setPosition(7);
  cursor.setPosition(20, QTextCursor::KeepAnchor);
  window.preview->setTextCursor(cursor);
  EXPECT_EQ(window._preview_selection(), "строка\nвторая");

  window._set_preview("");
  EXPECT_EQ(window.preview->toPlainText(), "");
}

// The label that shows `value` (the window may add invisible break points to its text).
QLabel* label_showing(test::WindowInside& window, const QString& value) {
  for (QLabel* label : window.app.findChildren<QLabel*>()) {
    if (QString(label->text()).remove(QChar(0x200B)) == value) return label;
  }
  return nullptr;
}

struct LongText {
  const char* name;
  BoundText& (*line)(test::WindowInside& window);
  QString value;
};

void PrintTo(const LongText& text, std::ostream* out) {
  *out << text.name;
}

class MainWindowLongText : public ::testing::TestWithParam<LongText> {};

TEST_P(MainWindowLongText, WrapsWholeInsideTheWindowAtAnyWidth) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  // Without a font database (the offscreen platform on Windows) every character is drawn as a box
  // as wide as the font is high, which makes ordinary lines twice their width: no width can be
  // judged there.
  const QFontMetrics metrics(window.app.font());
  if (metrics.horizontalAdvance(QLatin1Char('i')) == metrics.horizontalAdvance(QLatin1Char('W'))) {
    GTEST_SKIP() << "this platform has no fonts, only boxes of the font's size";
  }
  const LongText& text = GetParam();
  text.line(window).set(text.value);
  for (const int width : {840, 1280}) {
    window.app.resize(width, 700);
    window.app.show();
    QApplication::processEvents();
    QWidget* page = window.page_canvas->widget();
    const int visible = window.page_canvas->viewport()->width();

    EXPECT_LE(page->minimumSizeHint().width(), visible) << width;
    EXPECT_LE(page->width(), visible) << width;
    EXPECT_EQ(window.page_canvas->horizontalScrollBar()->maximum(), 0) << width;
    QLabel* label = label_showing(window, text.value);
    ASSERT_NE(label, nullptr) << "the whole text is shown, never cut";
    EXPECT_LE(label->geometry().right(), label->parentWidget()->contentsRect().right()) << width;
    EXPECT_GE(label->height(), 3 * label->fontMetrics().lineSpacing()) << "wrapped, not clipped";
  }
  // A break point every couple of dozen characters is enough; one before each would make the
  // text several times longer for the screen reader and the clipboard.
  const QString shown = label_showing(window, text.value)->text();
  EXPECT_LE(shown.count(QChar(0x200B)), text.value.size() / 20 + 3);
}

const QString kLongWord = QString(400, QChar(0x448));  // "шшш…"
const QString kLongPath = QStringLiteral("/home/user/") + QString(200, QChar(0x434)) +
                          QStringLiteral("/") + QString(200, QLatin1Char('x')) +
                          QStringLiteral(".mp4");

BoundText& status_line(test::WindowInside& window) {
  return window.status_var;
}
BoundText& file_line(test::WindowInside& window) {
  return window.file_var;
}

INSTANTIATE_TEST_SUITE_P(Lines, MainWindowLongText,
                         ::testing::Values(LongText{"StatusWord", &status_line, kLongWord},
                                           LongText{"StatusPath", &status_line, kLongPath},
                                           LongText{"FileWord", &file_line, kLongWord},
                                           LongText{"FilePath", &file_line, kLongPath}),
                         [](const ::testing::TestParamInfo<LongText>& info) {
                           return std::string(info.param.name);
                         });

TEST(MainWindowPreview, DrawsNoCaretWhileFocused) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  window._set_preview("");
  focus_preview(window);

  // An empty preview shows nothing but its background unless a caret is drawn.
  const QImage shown = window.preview->viewport()->grab().toImage();
  const QRgb background = shown.pixel(0, 0);
  int marked = 0;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) marked += shown.pixel(x, y) != background ? 1 : 0;
  }
  EXPECT_EQ(marked, 0) << "a caret invites typing into a read-only text";
}

TEST(MainWindowPreview, KeyboardSelectsAndCopiesWithoutACaret) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  window._set_preview("первая строка\nвторая строка");
  focus_preview(window);
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();

  press_keys(window.preview, Qt::Key_Right, Qt::ShiftModifier, 6);
  EXPECT_EQ(window._preview_selection(), "первая");
  press_keys(window.preview, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "первая");

  press_keys(window.preview, Qt::Key_A, Qt::ControlModifier);
  press_keys(window.preview, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "первая строка\nвторая строка");
  press_keys(window.preview, Qt::Key_X, Qt::NoModifier);
  EXPECT_EQ(window.preview->toPlainText(), "первая строка\nвторая строка")
      << "typing changes nothing";
}

TEST(MainWindowPreview, MouseDragSelectsText) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  window._set_preview("первая строка");
  focus_preview(window);
  QWidget* surface = window.preview->viewport();
  QTextCursor start = window.preview->textCursor();
  start.setPosition(0);
  QTextCursor end = start;
  end.setPosition(6);
  const QPoint from = window.preview->cursorRect(start).center();
  const QPoint to = window.preview->cursorRect(end).center();

  QMouseEvent press(QEvent::MouseButtonPress, from, surface->mapToGlobal(from), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(surface, &press);
  QMouseEvent move(QEvent::MouseMove, to, surface->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(surface, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, surface->mapToGlobal(to), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(surface, &release);

  EXPECT_EQ(window._preview_selection(), "первая");
}

TEST(MainWindow, CommandFailuresBecomeAnErrorBoxInsteadOfEscaping) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();

  const bool completed =
      window.run_command("test", [] { throw std::runtime_error("Диск переполнен: a.txt"); });

  EXPECT_FALSE(completed);
  const auto errors = harness.dialogs->of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, text_of(APP_NAME));
  EXPECT_EQ(errors[0].text, "Диск переполнен: a.txt");
  EXPECT_TRUE(window.run_command("fine", [] {}));

  // The library's English text for a file system failure becomes the program's own words.
  window.run_command("folder", [] {
    throw std::filesystem::filesystem_error("cannot create directory", "/x",
                                            std::make_error_code(std::errc::permission_denied));
  });
  ASSERT_EQ(harness.dialogs->of_kind("error").size(), 2u);
  EXPECT_TRUE(harness.dialogs->of_kind("error")[1].text.startsWith(
      "Не удалось обратиться к «/x»: нет прав на доступ к этой папке или файлу.\n"));
}

TEST(MainWindow, DroppingAFileChoosesIt) {
  WindowHarness harness;
  test::WindowInside& window = harness.open();
  const std::filesystem::path media = harness.make_media("talk.mp3");

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(media.string()))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window.app, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window.app, &drop);

  ASSERT_TRUE(window.state.source_path.has_value());
  EXPECT_EQ(*window.state.source_path, media);
  EXPECT_EQ(window.file_var.get(), QString::fromStdString(media.string()));
  EXPECT_EQ(window.status_var.get(), "Файл выбран. Нажмите «РАСПОЗНАТЬ».");
}

// Windows matches "*.*" against every file, extension or not; elsewhere Qt would take it literally
// and hide the files without a dot.
#ifdef _WIN32
const QString kAllFilesPattern = "(*.*)";
#else
const QString kAllFilesPattern = "(*)";
#endif

TEST(MainWindowRun, AsksForTheMediaFilesInQtsFilterForm) {
  WindowHarness harness;
  harness.open();

  harness.choose(harness.make_media());

  const auto asked = harness.dialogs->of_kind("open_file");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Выберите видео или аудио");
  EXPECT_EQ(asked[0].text,
            "Видео и аудио (*.mp4 *.mov *.mkv *.avi *.webm *.mp3 *.wav *.m4a *.aac *.flac "
            "*.ogg);;Все файлы " +
                kAllFilesPattern);
}

TEST(MainWindowRun, AWholeRunShowsInTheWindowsControls) {
  WindowHarness harness;
  harness.script->info_duration = 120.0;
  harness.script->segments = {zt::test::make_segment(0.0, 30.0, " Привет, мир.")};
  test::WindowInside& window = harness.open();
  window.language_box->setCurrentIndex(1);
  harness.choose(harness.make_media());

  window.start_button->click();
  EXPECT_FALSE(window.start_button->isEnabled());
  EXPECT_EQ(window.progress_var.get(), "0% · подготовка");
  harness.jobs.run_all();
  window._poll_events();

  EXPECT_EQ(harness.script->transcribe_options.language, std::nullopt) << "auto detects";
  EXPECT_EQ(window.progress->value(), 100);
  EXPECT_EQ(window.progress_var.get(), "100% · 02:00");
  EXPECT_EQ(window.status_var.get(), "Расшифровка готова.");
  EXPECT_EQ(window.preview->toPlainText(), "Привет, мир.");
  EXPECT_TRUE(window.start_button->isEnabled());
  EXPECT_TRUE(window.save_button->isEnabled());
  EXPECT_TRUE(window.remember_button->isEnabled());
  ASSERT_EQ(window.state.segments.size(), 1u);
}

TEST(MainWindowRun, ClosingTheWindowMidRunEndsTheJob) {
  WindowHarness harness;
  harness.script->segments = {zt::test::make_segment(0.0, 1.0, "раз"),
                              zt::test::make_segment(1.0, 2.0, "два")};
  harness.script->hold_at = 1;  // the recognizer works on the second segment until aborted
  test::WindowInside& window = harness.open();
  window.app.show();
  harness.choose(harness.make_media());
  window._start_transcription();
  harness.jobs.release_all();
  while (!window.state.has_transcription_progress) window._poll_events();
  ASSERT_TRUE(window.app.job_running());

  // The job answers the abort at once, far inside the window's wait on closing.
  window.app.close();

  EXPECT_FALSE(window.app.job_running());
  EXPECT_TRUE(harness.jobs.all_finished());
}

TEST(MainWindowWheel, OneStepPerEventHoweverLargeTheDelta) {
  WindowHarness harness;
  test::WindowInside& window = shown_window(harness);
  QScrollBar* bar = window.page_canvas->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the page must be taller than the window";
  const int step = window.page_canvas->viewport()->height() / 10;

  send_wheel(window.start_button, -120 * 5);
  EXPECT_EQ(bar->value(), step);
  send_wheel(window.save_button, -120);
  EXPECT_EQ(bar->value(), 2 * step);
  send_wheel(window.language_box, 120);
  EXPECT_EQ(bar->value(), step);
  EXPECT_EQ(window.language_box->currentText(), "ru") << "the wheel scrolls, never chooses";
  send_wheel(window.page_canvas->viewport(), 0);
  EXPECT_EQ(bar->value(), step);
}

TEST(MainWindowWheel, SmallTouchpadDeltasAddUpToOneNotch) {
  WindowHarness harness;
  test::WindowInside& window = shown_window(harness);
  QScrollBar* bar = window.page_canvas->verticalScrollBar();
  const int step = window.page_canvas->viewport()->height() / 10;

  for (int i = 0; i < 3; ++i) send_wheel(window.start_button, -40);
  EXPECT_EQ(bar->value(), step);
  send_wheel(window.start_button, -40);
  send_wheel(window.start_button, 40);  // a reversal starts over
  send_wheel(window.start_button, -80);
  EXPECT_EQ(bar->value(), step);
  send_wheel(window.start_button, -40);
  EXPECT_EQ(bar->value(), 2 * step);
}

TEST(MainWindowWheel, PreviewScrollsOneLineAndKeepsThePageStill) {
  WindowHarness harness;
  test::WindowInside& window = shown_window(harness);
  QStringList lines;
  for (int i = 0; i < 60; ++i) lines << QStringLiteral("строка %1").arg(i);
  window._set_preview(lines.join('\n'));
  QApplication::processEvents();
  QScrollBar* page = window.page_canvas->verticalScrollBar();
  QScrollBar* own = window.preview->verticalScrollBar();
  ASSERT_GT(own->maximum(), 2);

  send_wheel(window.preview->viewport(), -120 * 10);
  EXPECT_EQ(own->value(), 1);
  send_wheel(window.preview->viewport(), -120);
  EXPECT_EQ(own->value(), 2);
  send_wheel(window.preview->viewport(), 120);
  EXPECT_EQ(own->value(), 1);
  EXPECT_EQ(page->value(), 0);
}

TEST(MainWindowWheel, AWindowOwnedByTheMainWindowScrollsThePage) {
  WindowHarness harness;
  test::WindowInside& window = shown_window(harness);
  auto* owned = new QWidget(&window.app, Qt::Window);
  auto* inner = new QLabel(QStringLiteral("список"), owned);
  owned->show();
  QApplication::processEvents();

  send_wheel(inner, -120);

  EXPECT_EQ(window.page_canvas->verticalScrollBar()->value(),
            window.page_canvas->viewport()->height() / 10);
}

TEST(MainWindowWheel, UnrelatedWindowsKeepTheirOwnWheel) {
  WindowHarness harness;
  test::WindowInside& window = shown_window(harness);
  QWidget stranger;
  stranger.show();

  send_wheel(&stranger, -120);

  EXPECT_EQ(window.page_canvas->verticalScrollBar()->value(), 0);
}

}  // namespace
}  // namespace app
