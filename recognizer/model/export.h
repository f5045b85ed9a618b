#pragma once
// A hub checkpoint (checkpoint.h) written as a converted model folder, the form the reference
// runtime and other programs load: model.bin with every float array in float16 (as the published
// conversions are), config.json with suppress_ids, suppress_ids_begin, lang_ids and
// alignment_heads, vocabulary.txt, and tokenizer.json (with preprocessor_config.json when the
// checkpoint has one) copied as they are.

#include <filesystem>

namespace recognizer::model {

// Reads the checkpoint in `checkpoint_folder` completely (all its checks apply) and writes the
// converted folder `output_folder`. The files are written into a sibling folder first and it takes
// the final name only once all are complete; an `output_folder` that already exists is refused,
// so nothing the user had is overwritten. RecognizerError in Russian on every failure.
void export_converted_model(const std::filesystem::path& checkpoint_folder,
                            const std::filesystem::path& output_folder);

}  // namespace recognizer::model
