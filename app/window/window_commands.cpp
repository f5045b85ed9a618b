// The window's commands and the run controller's view of the window: each command hands its work
// to the folder of its role and shows the outcome in the window's bound texts and controls.

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <optional>

#include "app/corrections/correction_commands.h"
#include "app/corrections/dictionary_window.h"
#include "app/output/save_results.h"
#include "app/window/named_styles.h"
#include "app/window/qt_text.h"
#include "app/window/transcriber_app.h"

namespace app {

void TranscriberApp::_choose_file() {
  run_->choose_file();
}

void TranscriberApp::_accept_source(const QString& path) {
  run_->accept_source(qt_path(path));
}

void TranscriberApp::_start_transcription() {
  run_->start_transcription();
}

void TranscriberApp::_poll_events() {
  run_->poll_events();
  _schedule_poll();
}

void TranscriberApp::_save_results() {
  save_results(state_.segments, state_.source_path, *dialogs_);
}

void TranscriberApp::_remember_correction() {
  const std::optional<AppliedCorrection> applied = remember_correction(
      _preview_selection(), *dictionary, dictionary_file(), state_.segments, *dialogs_);
  if (!applied) return;
  _set_preview(qt_text(applied->transcript_text));
  stats_var.set(
      qt_text(statistics_line(state_.duration_seconds, applied->transcript_text, state_.segments)));
  dictionary_var.set(qt_text(dictionary_caption(dictionary->size())));
  status_var.set(qt_text(applied->status));
}

void TranscriberApp::_show_dictionary() {
  auto* window = new DictionaryWindow(dictionary->entries(), this, &set_named_style);
  connect(window->delete_button(), &QPushButton::clicked, window, [this, window] {
    run_command("delete dictionary entry", [this, window] {
      if (!forget_correction(window->selected_key(), *dictionary, dictionary_file())) return;
      dictionary_var.set(qt_text(dictionary_caption(dictionary->size())));
      window->close();
    });
  });
  window->show();
}

void TranscriberApp::show_file(const std::string& text) {
  file_var.set(qt_text(text));
}

void TranscriberApp::show_status(const std::string& text) {
  status_var.set(qt_text(text));
}

void TranscriberApp::show_stats(const std::string& text) {
  stats_var.set(qt_text(text));
}

void TranscriberApp::show_progress_text(const std::string& text) {
  progress_var.set(qt_text(text));
}

void TranscriberApp::set_progress(int percent) {
  progress->setValue(percent);
}

void TranscriberApp::set_preview(const std::string& text) {
  _set_preview(qt_text(text));
}

ButtonStates TranscriberApp::buttons() const {
  return {start_button->isEnabled(), save_button->isEnabled(), remember_button->isEnabled()};
}

void TranscriberApp::set_buttons(const ButtonStates& states) {
  start_button->setEnabled(states.start);
  save_button->setEnabled(states.save);
  remember_button->setEnabled(states.remember);
}

std::string TranscriberApp::language() const {
  return language_var.get().toStdString();
}

}  // namespace app
