#include "app/window/transcriber_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <iostream>

#include "app/corrections/correction_commands.h"
#include "app/recognition/constants.h"
#include "app/storage/file_io.h"
#include "app/storage/storage_paths.h"
#include "app/window/app_version.h"
#include "app/window/named_styles.h"
#include "app/window/qt_text.h"

namespace app {
namespace {

constexpr int kPollIntervalMs = 120;
// Qt reports one mouse-wheel notch as this angle; touchpads send many smaller deltas.
constexpr int kWheelNotch = 120;

// Adds `delta` to the running sum of one scroll target and says whether a whole notch is complete:
// +1 for up, -1 for down, 0 for not yet. A reversal starts a new sum, and a completed notch
// empties it, so one event never moves more than one step however large its delta.
int wheel_steps(int& accumulated, int delta) {
  if (delta == 0) return 0;
  if ((accumulated > 0 && delta < 0) || (accumulated < 0 && delta > 0)) accumulated = 0;
  accumulated += delta;
  if (accumulated >= kWheelNotch || accumulated <= -kWheelNotch) {
    const int direction = accumulated > 0 ? 1 : -1;
    accumulated = 0;
    return direction;
  }
  return 0;
}

// Labels wrap only where a line may break, so a long path or an over-long word would make the
// label, and with it the page, wider than the window. Zero-width spaces add break points: after
// every folder separator, and every kLongestUnbroken characters of a stretch without blanks
// (never inside a surrogate pair or before a combining mark). The text reads the same; only the
// line ends move.
QString breakable_text(const QString& text) {
  constexpr int kLongestUnbroken = 24;
  constexpr QChar kBreak(0x200B);
  QString shown;
  shown.reserve(text.size() + text.size() / 2);
  int unbroken = 0;
  for (const QChar c : text) {
    if (c.isSpace()) {
      unbroken = 0;
    } else if (unbroken >= kLongestUnbroken && !c.isLowSurrogate() && !c.isMark()) {
      shown += kBreak;
      unbroken = 0;
    }
    shown += c;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\')) {
      shown += kBreak;
      unbroken = 0;
    } else if (!c.isSpace()) {
      ++unbroken;
    }
  }
  return shown;
}

// A label whose text wraps at a fixed width even in a wider cell, and which asks its layout for
// the height of that width (a plain maximum width would make the layout plan for the cell's width
// and clip the extra lines).
class WrappingLabel : public QLabel {
 public:
  WrappingLabel(int wrap_width, QWidget* parent) : QLabel(parent), wrap_width_(wrap_width) {
    setWordWrap(true);
    setMaximumWidth(wrap_width);
  }

  int heightForWidth(int width) const override {
    return QLabel::heightForWidth(std::min(width, wrap_width_));
  }

 private:
  int wrap_width_;
};

QLabel* styled_label(const QString& text, const char* style, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  set_named_style(label, style);
  return label;
}

QPushButton* styled_button(const QString& text, const char* style, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  set_named_style(button, style);
  return button;
}

QFrame* styled_frame(const char* style, QWidget* parent) {
  auto* frame = new QFrame(parent);
  set_named_style(frame, style);
  return frame;
}

}  // namespace

AppEnvironment AppEnvironment::real() {
  AppEnvironment environment;
  environment.data_dir = [] { return app_data_dir(); };
  environment.backend = default_backend();
  environment.monotonic_seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  environment.start_job = [](JobThread::Body body) { return JobThread(std::move(body)); };
  return environment;
}

TranscriberApp::TranscriberApp(AppEnvironment environment)
    : file_var(QStringLiteral("Файл не выбран")),
      status_var(QStringLiteral("Выберите видео или аудио")),
      progress_var(QStringLiteral("0%")),
      language_var(QStringLiteral("ru")),
      data_dir_(environment.data_dir) {
  setObjectName(QStringLiteral("zoltivMainWindow"));
  setWindowTitle(qt_text(APP_NAME));
  setMinimumSize(840, 600);
  resize(980, 820);
  setAcceptDrops(true);
  dialogs_ = environment.dialogs ? std::move(environment.dialogs) : make_qt_dialogs(this);

  dictionary = std::make_shared<CorrectionDictionary>(load_dictionary(dictionary_file()));
  dictionary_var.set(qt_text(dictionary_caption(dictionary->size())));
  RunView& view = *this;
  run_ = std::make_unique<RunController>(state_, view, *dialogs_, dictionary,
                                         std::move(static_cast<RunEnvironment&>(environment)));

  _configure_styles();
  _build_ui();
  qApp->installEventFilter(this);

  poll_timer_ = new QTimer(this);
  poll_timer_->setSingleShot(true);
  poll_timer_->setInterval(kPollIntervalMs);
  connect(poll_timer_, &QTimer::timeout, this, [this] {
    if (!run_command("_poll_events", [this] { _poll_events(); })) _schedule_poll();
  });
  _schedule_poll();
}

TranscriberApp::~TranscriberApp() {
  qApp->removeEventFilter(this);
}

void TranscriberApp::closeEvent(QCloseEvent* event) {
  run_->stop_job(JobThread::kStopWait);
  QMainWindow::closeEvent(event);
}

bool TranscriberApp::job_running() const {
  return run_->job_running();
}

void TranscriberApp::_schedule_poll() {
  poll_timer_->start();
}

std::filesystem::path TranscriberApp::dictionary_file() const {
  return data_dir_() / "dictionary.json";
}

void TranscriberApp::_configure_styles() {
  install_application_styles();
}

void TranscriberApp::_build_ui() {
  page_canvas = new QScrollArea(this);
  page_canvas->setFrameShape(QFrame::NoFrame);
  page_canvas->setFocusPolicy(Qt::NoFocus);
  page_canvas->setWidgetResizable(true);
  page_canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page_canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  page_canvas->viewport()->setObjectName(QStringLiteral("pageSurface"));
  setCentralWidget(page_canvas);

  auto* page = styled_frame("Root", page_canvas);
  auto* rows = new QVBoxLayout(page);
  rows->setContentsMargins(24, 24, 24, 24);
  rows->setSpacing(0);
  _build_banner(page, rows);
  _build_source_section(page, rows);
  _build_run_row(page, rows);
  _build_preview_section(page, rows);
  _build_output_section(page, rows);
  page_canvas->setWidget(page);

  _connect_commands();
}

// The blue banner with its two links, then the program's name and version.
void TranscriberApp::_build_banner(QWidget* page, QVBoxLayout* rows) {
  auto* banner = new QFrame(page);
  banner->setObjectName(QStringLiteral("banner"));
  auto* banner_layout = new QHBoxLayout(banner);
  banner_layout->setContentsMargins(18, 13, 18, 13);
  banner_layout->setSpacing(0);
  auto* brand = new QLabel(QStringLiteral("ЗОЛТИВ"), banner);
  brand->setObjectName(QStringLiteral("bannerLabel"));
  banner_layout->addWidget(brand);
  banner_layout->addStretch(1);
  tools_button = new QPushButton(QStringLiteral("ЗОЛТИВ-ТРЕЛИОН"), banner);
  tools_button->setObjectName(QStringLiteral("toolsButton"));
  video_button = new QPushButton(QStringLiteral("ВИДЕОИНСТРУКЦИЯ"), banner);
  video_button->setObjectName(QStringLiteral("videoButton"));
  for (QPushButton* link : {tools_button, video_button}) {
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
  }
  banner_layout->addWidget(tools_button);
  banner_layout->addSpacing(8);
  banner_layout->addWidget(video_button);
  rows->addWidget(banner);
  rows->addSpacing(18);

  rows->addWidget(styled_label(qt_text(APP_NAME), "Title", page));
  rows->addSpacing(4);
  rows->addWidget(styled_label(QStringLiteral("Версия ") + qt_text(APP_VERSION) +
                                   QStringLiteral(" · Локально преобразует видео и аудио в "
                                                  "текст. Файлы не отправляются в интернет."),
                               "Subtitle", page));
  rows->addSpacing(18);
}

void TranscriberApp::_build_source_section(QWidget* page, QVBoxLayout* rows) {
  auto* file_card = styled_frame("Card", page);
  auto* file_layout = new QGridLayout(file_card);
  file_layout->setContentsMargins(18, 18, 18, 18);
  file_layout->setHorizontalSpacing(18);
  file_layout->setVerticalSpacing(0);
  file_layout->addWidget(styled_label(QStringLiteral("1. Исходный файл"), "Section", file_card), 0,
                         0, Qt::AlignLeft);
  // The column takes all extra width while the path inside it wraps at 610 px.
  auto* file_cell = styled_frame("Card", file_card);
  auto* file_cell_layout = new QHBoxLayout(file_cell);
  file_cell_layout->setContentsMargins(0, 0, 0, 0);
  auto* file_label = new WrappingLabel(610, file_cell);
  set_named_style(file_label, "Body");
  file_label->setContentsMargins(0, 10, 0, 0);
  file_var.bind([file_label](const QString& text) { file_label->setText(breakable_text(text)); });
  file_cell_layout->addWidget(file_label, 1);
  file_cell_layout->addStretch(0);
  file_layout->addWidget(file_cell, 1, 0);
  choose_button = styled_button(QStringLiteral("ВЫБРАТЬ ФАЙЛ"), "Secondary", file_card);
  file_layout->addWidget(choose_button, 0, 1, 2, 1, Qt::AlignVCenter);
  file_layout->setColumnStretch(0, 1);
  rows->addWidget(file_card);
}

// The language, the start button and the progress.
void TranscriberApp::_build_run_row(QWidget* page, QVBoxLayout* rows) {
  auto* actions = styled_frame("Root", page);
  auto* actions_layout = new QHBoxLayout(actions);
  actions_layout->setContentsMargins(0, 14, 0, 14);
  actions_layout->setSpacing(0);
  actions_layout->addWidget(styled_label(QStringLiteral("Язык:"), "Subtitle", actions));
  actions_layout->addSpacing(8);
  language_box = new QComboBox(actions);
  language_box->setEditable(false);
  language_box->addItems({QStringLiteral("ru"), QStringLiteral("auto"), QStringLiteral("en")});
  language_box->setMinimumContentsLength(16);
  language_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  language_var.bind([this](const QString& code) {
    if (language_box->currentText() != code) language_box->setCurrentText(code);
  });
  connect(language_box, &QComboBox::currentTextChanged, this, [this](const QString& code) {
    if (language_var.get() != code) language_var.set(code);
  });
  actions_layout->addWidget(language_box);
  actions_layout->addSpacing(16);
  start_button = styled_button(QStringLiteral("РАСПОЗНАТЬ"), "Accent", actions);
  actions_layout->addWidget(start_button);
  actions_layout->addSpacing(18);
  progress = new QProgressBar(actions);
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  actions_layout->addWidget(progress, 1);
  actions_layout->addSpacing(10);
  auto* progress_label = styled_label(QString(), "Subtitle", actions);
  progress_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  progress_label->setFixedWidth(progress_label->fontMetrics().horizontalAdvance(QLatin1Char('0')) *
                                22);
  progress_var.bind([progress_label](const QString& text) { progress_label->setText(text); });
  actions_layout->addWidget(progress_label);
  rows->addWidget(actions);
}

// The status, the statistics, the preview and the correction buttons below it.
void TranscriberApp::_build_preview_section(QWidget* page, QVBoxLayout* rows) {
  auto* result_card = styled_frame("Card", page);
  auto* result_layout = new QVBoxLayout(result_card);
  result_layout->setContentsMargins(18, 18, 18, 18);
  result_layout->setSpacing(0);
  result_layout->addWidget(
      styled_label(QStringLiteral("2. Предпросмотр результата"), "Section", result_card), 0,
      Qt::AlignLeft);
  result_layout->addSpacing(6);
  auto* status_label = styled_label(QString(), "Body", result_card);
  status_label->setWordWrap(true);
  status_var.bind(
      [status_label](const QString& text) { status_label->setText(breakable_text(text)); });
  result_layout->addWidget(status_label);
  result_layout->addSpacing(2);
  auto* stats_label = styled_label(QString(), "Body", result_card);
  stats_var.bind([stats_label](const QString& text) { stats_label->setText(text); });
  result_layout->addWidget(stats_label);
  result_layout->addSpacing(8);
  preview = new QPlainTextEdit(result_card);
  preview->setObjectName(QStringLiteral("preview"));
  preview->setReadOnly(true);
  preview->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Keyboard selection keeps an insertion point, which Qt would draw as a blinking caret that
  // invites typing; a zero-width caret hides it while shift+arrows and Ctrl+A still select.
  preview->setCursorWidth(0);
  preview->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  preview->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The inner padding lives in the document, so the scrollbar stays at the preview's right edge.
  preview->document()->setDocumentMargin(12);
  preview->ensurePolished();
  preview->setFixedHeight(QFontMetrics(preview->font()).lineSpacing() * 13 +
                          2 * preview->frameWidth() +
                          static_cast<int>(2 * preview->document()->documentMargin()));
  result_layout->addWidget(preview);
  result_layout->addSpacing(10);
  auto* corrections_row = new QHBoxLayout();
  corrections_row->setSpacing(0);
  remember_button =
      styled_button(QStringLiteral("ЗАМЕНИТЬ ВЕЗДЕ И ЗАПОМНИТЬ"), "Secondary", result_card);
  remember_button->setEnabled(false);
  corrections_row->addWidget(remember_button);
  corrections_row->addSpacing(8);
  dictionary_button = styled_button(QString(), "Secondary", result_card);
  dictionary_var.bind([this](const QString& text) { dictionary_button->setText(text); });
  corrections_row->addWidget(dictionary_button);
  corrections_row->addSpacing(12);
  corrections_row->addWidget(styled_label(
      QStringLiteral("Выделите ошибочное слово или фразу в тексте."), "Body", result_card));
  corrections_row->addStretch(1);
  result_layout->addLayout(corrections_row);
  rows->addWidget(result_card, 1);
}

// The save button, the one way out of the program for the full text.
void TranscriberApp::_build_output_section(QWidget* page, QVBoxLayout* rows) {
  rows->addSpacing(14);
  auto* save_card = styled_frame("Card", page);
  auto* save_layout = new QVBoxLayout(save_card);
  save_layout->setContentsMargins(18, 18, 18, 18);
  save_layout->setSpacing(10);
  save_layout->addWidget(
      styled_label(QStringLiteral("3. Выпуск полного текста"), "Section", save_card), 0,
      Qt::AlignLeft);
  save_button = styled_button(QStringLiteral("СОХРАНИТЬ TXT + SRT"), "Accent", save_card);
  save_button->setEnabled(false);
  save_layout->addWidget(save_button, 0, Qt::AlignLeft);
  rows->addWidget(save_card);
}

void TranscriberApp::_connect_commands() {
  const auto wire = [this](QPushButton* button, const char* name,
                           void (TranscriberApp::*command)()) {
    connect(button, &QPushButton::clicked, this,
            [this, name, command] { run_command(name, [this, command] { (this->*command)(); }); });
  };
  wire(choose_button, "_choose_file", &TranscriberApp::_choose_file);
  wire(start_button, "_start_transcription", &TranscriberApp::_start_transcription);
  wire(remember_button, "_remember_correction", &TranscriberApp::_remember_correction);
  wire(dictionary_button, "_show_dictionary", &TranscriberApp::_show_dictionary);
  wire(save_button, "_save_results", &TranscriberApp::_save_results);
  connect(video_button, &QPushButton::clicked, this, [this] {
    run_command("open video instruction",
                [this] { _open_link(QUrl(QStringLiteral(ZT_VIDEO_INSTRUCTION_URL))); });
  });
  connect(tools_button, &QPushButton::clicked, this, [this] {
    run_command("open tools page", [this] { _open_link(QUrl(QStringLiteral(ZT_TOOLS_URL))); });
  });
}

void TranscriberApp::_open_link(const QUrl& url) {
  if (dialogs_->open_url(url)) return;
  // Without a browser the click would do nothing at all; the address can still be copied.
  dialogs_->copyable_info(std::string(APP_NAME),
                          "Не удалось открыть браузер. Скопируйте адрес и откройте его вручную:\n" +
                              url.toString().toStdString());
}

void TranscriberApp::_set_preview(const QString& value) {
  preview->setPlainText(value);
}

std::string TranscriberApp::_preview_selection() const {
  QString selected = preview->textCursor().selectedText();
  selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  selected.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return selected.toStdString();
}

void TranscriberApp::_scroll_page(QWheelEvent* event) {
  event->accept();
  const int direction = wheel_steps(page_wheel_delta_, event->angleDelta().y());
  if (direction == 0) return;
  QScrollBar* bar = page_canvas->verticalScrollBar();
  const int step = std::max(1, page_canvas->viewport()->height() / 10);
  bar->setValue(bar->value() - direction * step);
}

void TranscriberApp::_scroll_preview(QWheelEvent* event) {
  event->accept();
  const int direction = wheel_steps(preview_wheel_delta_, event->angleDelta().y());
  if (direction == 0) return;
  QScrollBar* bar = preview->verticalScrollBar();
  bar->setValue(bar->value() - direction * bar->singleStep());
}

bool TranscriberApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return QMainWindow::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr) return false;
  // Only this window and the non-modal windows it owns (the dictionary windows) scroll the page;
  // popups, dialogs and other top-level windows keep their own wheel behaviour.
  bool ours = false;
  for (QWidget* window = widget->window(); window != nullptr;) {
    if (window == this) {
      ours = true;
      break;
    }
    if (window->isModal() || window->windowType() == Qt::Popup) break;
    QWidget* owner = window->parentWidget();
    window = owner != nullptr ? owner->window() : nullptr;
  }
  if (!ours) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  if (widget == preview || preview->isAncestorOf(widget)) {
    _scroll_preview(wheel);
  } else {
    _scroll_page(wheel);
  }
  return true;
}

void TranscriberApp::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (!urls.isEmpty() && urls.first().isLocalFile() &&
      !QFileInfo(urls.first().toLocalFile()).isDir()) {
    event->acceptProposedAction();
  }
}

void TranscriberApp::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  const QString path = urls.first().toLocalFile();
  if (QFileInfo(path).isDir()) return;
  event->acceptProposedAction();
  run_command("drop", [this, &path] { _accept_source(path); });
}

bool TranscriberApp::run_command(const char* name, const std::function<void()>& command) {
  QString message;
  try {
    command();
    return true;
  } catch (const std::exception& failure) {
    message = qt_text(failure_text(failure));
  } catch (...) {
    message = QStringLiteral("Неизвестная ошибка.");
  }
  std::cerr << APP_NAME << ": " << name << ": " << message.toStdString() << std::endl;
  try {
    dialogs_->error(std::string(APP_NAME), message.toStdString());
  } catch (...) {
    std::cerr << APP_NAME << ": the error box could not be shown" << std::endl;
  }
  return false;
}

}  // namespace app
