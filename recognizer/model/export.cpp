#include "model/export.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "model/checkpoint.h"
#include "model/half.h"
#include "model/model_file.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/system_failure.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWhisperSpecRevision = 3;

std::string quoted(const fs::path& path) {
  return "«" + transcriber_core::path_to_utf8(path) + "»";
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw RecognizerError("Не удалось записать файл " + quoted(path) + ".");
}

bool is_float(DType type) {
  return type == DType::float32 || type == DType::float16 || type == DType::bfloat16;
}

void write_model_bin(const CheckpointTensors& tensors, const fs::path& path) {
  ModelFileWriter writer(path, "WhisperSpec", kWhisperSpecRevision,
                         static_cast<uint32_t>(tensors.variables().size()));
  std::vector<uint16_t> halves;
  for (const VariableInfo& v : tensors.variables()) {
    if (!is_float(v.dtype) || v.is_scalar()) {
      writer.add(v.name, v.shape, v.dtype, tensors.read_bytes(v));
      continue;
    }
    const std::vector<float> values = tensors.read_floats(v);
    halves.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) halves[i] = float_to_half(values[i]);
    writer.add(v.name, v.shape, DType::float16, std::as_bytes(std::span(halves)));
  }
  writer.finish(tensors.aliases());
}

void write_config(const WhisperConfig& config, const fs::path& path) {
  nlohmann::json heads = nlohmann::json::array();
  for (const auto& [layer, head] : config.alignment_heads) heads.push_back({layer, head});
  const nlohmann::json json = {{"alignment_heads", heads},
                               {"lang_ids", config.lang_ids},
                               {"suppress_ids", config.suppress_ids},
                               {"suppress_ids_begin", config.suppress_ids_begin}};
  write_text(path, json.dump(2) + "\n");
}

}  // namespace

void export_converted_model(const fs::path& checkpoint_folder, const fs::path& output_folder) {
  std::error_code ec;
  if (fs::exists(output_folder, ec) || ec)
    throw RecognizerError("Папка " + quoted(output_folder) +
                          " уже существует; укажите новую папку для модели.");
  Checkpoint checkpoint = open_checkpoint(checkpoint_folder);
  fs::path partial = output_folder;
  partial += ".partial";
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec)
    throw RecognizerError("Не удалось создать папку " + quoted(partial) + ": " +
                          transcriber_core::brief_failure_reason(ec));
  try {
    write_model_bin(*checkpoint.tensors, partial / "model.bin");
    write_config(checkpoint.config, partial / "config.json");
    std::string vocabulary;
    for (const auto& token : checkpoint.vocabulary) vocabulary += token + "\n";
    write_text(partial / "vocabulary.txt", vocabulary);
    for (const char* name : {"tokenizer.json", "preprocessor_config.json"}) {
      if (!fs::is_regular_file(checkpoint_folder / name, ec)) continue;
      fs::copy_file(checkpoint_folder / name, partial / name, ec);
      if (ec)
        throw RecognizerError("Не удалось скопировать " + quoted(checkpoint_folder / name) + ": " +
                              transcriber_core::brief_failure_reason(ec));
    }
    fs::rename(partial, output_folder, ec);
    if (ec)
      throw RecognizerError("Не удалось переименовать " + quoted(partial) + " в " +
                            quoted(output_folder) + ": " +
                            transcriber_core::brief_failure_reason(ec));
  } catch (...) {
    fs::remove_all(partial, ec);
    throw;
  }
}

}  // namespace recognizer::model
