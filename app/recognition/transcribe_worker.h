#pragma once
// The recognition job: one media file in, job events out, on a thread of its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/corrections/correction_dictionary.h"
#include "app/recognition/constants.h"
#include "app/recognition/job_events.h"
#include "app/recognition/job_thread.h"
#include "recognizer/recognizer.h"

namespace app {

// Everything the job needs from the outside world. The defaults are the real recognizer and the
// real storage locations; tests replace single members with scripted stand-ins.
struct RecognizerBackend {
  std::function<double(const std::filesystem::path&)> probe_duration;
  std::function<std::unique_ptr<recognizer::SpeechModel>(const std::filesystem::path&,
                                                         const recognizer::ModelOptions&)>
      load_model_from_folder;
  std::function<std::unique_ptr<recognizer::SpeechModel>(const std::string&,
                                                         const recognizer::ModelOptions&)>
      load_model_by_name;
  std::function<std::optional<std::filesystem::path>()> portable_model_dir;
  std::function<std::filesystem::path()> model_cache_dir;
  // The voice activity detector's weights beside the program (whether or not the file is
  // there); may be left empty.
  std::function<std::optional<std::filesystem::path>()> portable_vad_weights;
  // Where a model folder beside the program would be looked for (whether or not it is there),
  // for telling the user where to put one; may be left empty.
  std::function<std::optional<std::filesystem::path>()> portable_model_place;
  // The detector's weights file for a run with these settings (recognizer::locate_vad_weights);
  // empty: the weights are not looked for and the signal detector stands in.
  std::function<std::filesystem::path(const recognizer::ModelOptions&)> locate_vad_weights;
  // Logical processors, 0 when the system cannot tell.
  std::function<unsigned()> logical_processors;
};

// The real recognizer and storage locations (in app_recognition_engine, which links the speech
// engine; the job itself needs only the engine's interface).
RecognizerBackend default_backend();

// Which model a run loads. Neither set: the window's model (the folder beside the program,
// else MODEL_NAME from the model cache or the hub).
struct ModelChoice {
  std::optional<std::filesystem::path> folder;  // a model folder of either layout
  std::string name;                             // a size name or a hub repository id
};

// What the command line's --model names: an existing folder, else a size name or an
// "owner/name" repository id, else (holding a path separator) a folder, so that a mistyped
// folder is never taken for something to download. Empty: the window's model.
ModelChoice model_choice(const std::string& text);

// The settings of one run: the window's are the defaults, the command line sets its own.
struct JobOptions {
  ModelChoice model;
  std::string compute_type = "int8";
  bool vad_filter = true;
  recognizer::VadMethod vad_method = recognizer::VadMethod::silero;
  recognizer::VadOptions vad_parameters;
  std::string initial_prompt = std::string(TERMS_PROMPT);
  int beam_size = 5;
  // None: the rule of recognition_threads() for this machine.
  std::optional<int> cpu_threads;
};

// Copies of what the window (or the command line) hands over when a run starts.
struct JobInputs {
  // The window's settings. (A separate constructor rather than a defaulted argument: a moved-from
  // temporary of the options makes GCC 12 for MinGW warn of uninitialised strings.)
  JobInputs(std::filesystem::path source_file, std::string language_selection)
      : source(std::move(source_file)), language(std::move(language_selection)) {}
  JobInputs(std::filesystem::path source_file, std::string language_selection,
            JobOptions run_options)
      : source(std::move(source_file)),
        language(std::move(language_selection)),
        options(std::move(run_options)) {}

  std::filesystem::path source;
  std::string language;  // "ru", "en" or "auto"
  JobOptions options;
};

// max(1, min(8, L - 1)) with L = 4 when unknown (0).
int recognition_threads(unsigned logical_processors);

// Position as a share of total in whole percent, ties to even, at most 99; 0 when total is 0.
int progress_percent(double position, double total);

// "auto" lets the recognizer detect the language; anything else is passed through.
std::optional<std::string> recognizer_language(const std::string& selection);

// The job body: sends `duration`, a `progress` per segment and finally exactly one `done` or
// `error`. Never throws. Once `abort_requested` is set, the model loading and the recognizer stop
// soon and the job ends with an `error` whose details name recognizer::RecognizerAborted.
void _transcribe_worker(JobInputs inputs, std::shared_ptr<EventQueue> events,
                        std::shared_ptr<const CorrectionDictionary> dictionary,
                        RecognizerBackend backend, const AbortFlag* abort_requested = nullptr);

}  // namespace app
