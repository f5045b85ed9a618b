// window-screens: drives the real main window through each of its states on a real display and
// saves a picture of the whole screen in each, so that a change meant to keep the window's look
// can be checked pixel by pixel against the pictures taken before it.
//
// The window is reached only through what a user sees (buttons by their captions) and its
// constructor's environment, so the same driver runs against any version of the window class.
// Recognition is real (the model beside this program, as in the portable folder); only the clock
// is fixed and each job waits at its start until its picture is taken, so that every picture is
// the same on every run.
//
// usage: window-screens --out DIR --data DIR --media FILE --broken FILE

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "app/window/dialog_service.h"
#include "app/window/qt_translations.h"
#include "app/window/transcriber_app.h"
#include "gated_jobs.h"

namespace {

namespace fs = std::filesystem;

// The program's own dialogs, except that the open-file dialog answers with the next queued file.
class ScreenDialogs final : public app::DialogService {
 public:
  void set_parent(QWidget* parent) { real_ = app::make_qt_dialogs(parent); }

  std::string next_file;

  std::optional<std::string> open_file(const std::string& /*title*/,
                                       std::span<const app::FileFilter> /*filters*/) override {
    return next_file;
  }
  std::optional<std::string> choose_folder(const std::string& title) override {
    return real_->choose_folder(title);
  }
  std::optional<std::string> get_text(const std::string& title, const std::string& prompt,
                                      const std::string& initial) override {
    return real_->get_text(title, prompt, initial);
  }
  void error(const std::string& title, const std::string& text) override {
    real_->error(title, text);
  }
  void info(const std::string& title, const std::string& text) override {
    real_->info(title, text);
  }
  void copyable_info(const std::string& title, const std::string& text) override {
    real_->copyable_info(title, text);
  }
  bool open_url(const QUrl& url) override { return real_->open_url(url); }

 private:
  std::unique_ptr<app::DialogService> real_;
};

// Lets the event loop run for `ms` so that layouts settle and the display shows the result.
void settle(int ms = 400) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// Runs the event loop until `done` holds, failing after `limit_ms`.
template <typename Condition>
void wait_for(const char* what, Condition done, int limit_ms = 240000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) throw std::runtime_error(std::string("timed out: ") + what);
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

void shoot(const fs::path& out, const char* name) {
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
  const fs::path file = out / (std::string(name) + ".png");
  if (!picture.save(QString::fromStdU16String(file.u16string()), "PNG")) {
    throw std::runtime_error("could not write " + file.string());
  }
  std::cout << "window-screens: " << file.string() << "\n";
}

QPushButton& button(QWidget& window, const QString& caption_start) {
  for (QPushButton* candidate : window.findChildren<QPushButton*>()) {
    if (candidate->text().startsWith(caption_start)) return *candidate;
  }
  throw std::runtime_error("no button " + caption_start.toStdString());
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
  std::map<std::string, std::string> named;
  for (int i = 1; i + 1 < argc; i += 2) named[argv[i]] = argv[i + 1];
  for (const char* key : {"--out", "--data", "--media", "--broken"}) {
    if (!named.contains(key)) {
      throw std::invalid_argument(
          "usage: window-screens --out DIR --data DIR --media FILE --broken FILE");
    }
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  app::install_qt_russian(application);
  try {
    const std::map<std::string, std::string> named = arguments(argc, argv);
    const fs::path out = named.at("--out");
    const fs::path data = named.at("--data");
    fs::create_directories(out);
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(data / "dictionary.json", std::ios::binary)
        << "{\n\"зотлив\": \"ЗОЛТИВ\",\n\"трелион\": \"ТРЕЛИОН\"\n}\n";

    double now = 1000.0;
    zt::test::GatedJobs jobs;
    auto dialogs = std::make_unique<ScreenDialogs>();
    ScreenDialogs& screen_dialogs = *dialogs;
    app::AppEnvironment environment = app::AppEnvironment::real();
    environment.data_dir = [data] { return data; };
    environment.monotonic_seconds = [&now] { return now; };
    environment.start_job = jobs.starter();
    environment.dialogs = std::move(dialogs);
    app::TranscriberApp window(std::move(environment));
    screen_dialogs.set_parent(&window);
    window.show();
    settle(1000);
    shoot(out, "1-start");

    screen_dialogs.next_file = named.at("--media");
    button(window, QStringLiteral("ВЫБРАТЬ ФАЙЛ")).click();
    settle();
    shoot(out, "2-chosen");

    button(window, QStringLiteral("РАСПОЗНАТЬ")).click();
    now += 7.0;
    settle();
    shoot(out, "3-running");

    jobs.release_all();
    wait_for("the transcription", [&] { return jobs.all_finished(); });
    settle();
    shoot(out, "4-done");

    button(window, QStringLiteral("СЛОВАРЬ")).click();
    settle();
    shoot(out, "5-dictionary");
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top != &window && top->isVisible()) top->close();
    }
    settle();

    screen_dialogs.next_file = named.at("--broken");
    button(window, QStringLiteral("ВЫБРАТЬ ФАЙЛ")).click();
    button(window, QStringLiteral("РАСПОЗНАТЬ")).click();
    // The error box is modal: its picture is taken, and the box closed, from inside its own loop.
    bool shown = false;
    QTimer watcher;
    watcher.setInterval(50);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (box == nullptr || shown) return;
      shown = true;
      settle();
      shoot(out, "6-error");
      box->close();
    });
    watcher.start();
    jobs.release_all();
    wait_for("the error box", [&] { return shown && jobs.all_finished(); });
    watcher.stop();
    settle();
    shoot(out, "7-after-error");
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "window-screens: " << failure.what() << "\n";
    return 1;
  }
}
