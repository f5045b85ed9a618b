#pragma once
// zoltiv-transcribe: the recognition job of the window, run from a terminal over several files.
// Arguments arrive as UTF-8 strings (wmain converts them on Windows).

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/recognition/transcribe_worker.h"

namespace tools {

struct CliOptions {
  std::string language = "ru";  // ru | en | auto
  // A model folder of either layout, or a size name or hub repository id fetched into the model
  // cache (app::model_choice); empty: what the window uses (the portable folder beside the
  // program, else the cached "small").
  std::string model;
  // Where the result files go; none: the folder of each source file.
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::string> initial_prompt;  // none: the window's terms prompt
  // How voice filtering finds the speech: silero | signal | off (keep all the audio).
  std::string vad = "silero";
  recognizer::VadOptions vad_parameters;
  std::string compute_type = "int8";
  // Processor threads of the recognizer; none: as many as the window would use.
  std::optional<int> threads;
  bool json = false;
  bool help = false;
  std::vector<std::filesystem::path> files;
};

// Throws std::invalid_argument with a message for the user on a bad command line.
CliOptions parse_arguments(const std::vector<std::string>& args);

std::string usage();

// Transcribes every file in turn; progress and failures go to `err`, the names of the files
// written to `out`. A file that fails does not stop the others. What would fail every file or
// lose results (a model folder that does not exist, an unknown model name, an output folder that
// cannot be written, two sources whose results would have the same names, a data folder that
// cannot be created) is reported before any recognition starts, and nothing runs. Returns the
// exit code: 0 when every file was transcribed and saved, 1 otherwise, and 130 once `interrupted`
// was set: the job under way stops, result files being written are finished, and no other file
// is started.
int run(const CliOptions& options, app::RecognizerBackend backend, std::ostream& out,
        std::ostream& err, const std::atomic<bool>& interrupted);
// The same without interruption.
int run(const CliOptions& options, app::RecognizerBackend backend, std::ostream& out,
        std::ostream& err);

// The whole program: parses, runs with the real backend, reports usage errors (exit code 2).
// Interrupts reach it through interrupt_requested() once main has installed the handlers.
int main_utf8(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
