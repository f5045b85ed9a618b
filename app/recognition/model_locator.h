#pragma once
// Where the weights of a run come from, decided here for the window and the command line alike:
// the model folder beside the program, then the model cache, then the hub; the voice detector's
// weights beside the program, then in the cache, then fetched. The engine is handed the paths.

#include <memory>
#include <string>

#include "app/recognition/transcribe_worker.h"
#include "recognizer/recognizer.h"

namespace app {

// Loads the model that `options` chooses. `model_options` comes with the device, compute type,
// thread count and abort hook set; the locations are filled in here. `stage` follows what is
// being done, for the failure details. A hub that cannot be reached fails with a message that
// says where a model can be put instead.
std::unique_ptr<recognizer::SpeechModel> load_chosen_model(const JobOptions& options,
                                                           const RecognizerBackend& backend,
                                                           recognizer::ModelOptions model_options,
                                                           std::string& stage);

}  // namespace app
