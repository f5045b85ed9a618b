#include "model/checkpoint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "model/json_number.h"
#include "model/model_folder.h"
#include "model/text_file.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
  return "«" + transcriber_core::path_to_utf8(path) + "»";
}

nlohmann::json parse_object(const fs::path& path, const std::string& text, const char* what) {
  try {
    nlohmann::json json = nlohmann::json::parse(text);
    if (json.is_object()) return json;
  } catch (const std::exception&) {
  }
  throw RecognizerError(std::string("Файл ") + what + " модели " + quoted(path) +
                        " повреждён: это не объект JSON.");
}

nlohmann::json read_object(const fs::path& path, const char* what) {
  return parse_object(path, read_model_text(path, what), what);
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

WhisperDims read_checkpoint_dims(const fs::path& config_json) {
  const nlohmann::json json = read_object(config_json, "конфигурации");
  const auto refusal = [&](const std::string& why) {
    return RecognizerError("Модель " + quoted(config_json.parent_path()) +
                           " не подходит как модель Whisper: " + why + " (config.json).");
  };
  const std::string type = json.value("model_type", nlohmann::json()).is_string()
                               ? json["model_type"].get<std::string>()
                               : std::string();
  if (type != "whisper")
    throw refusal(type.empty() ? "не указан model_type"
                               : "это модель «" + type + "», а не whisper");
  if (json_present(json, "activation_function") &&
      json["activation_function"] != nlohmann::json("gelu"))
    throw refusal("активация " + json["activation_function"].dump() + " не gelu");
  if (json_present(json, "scale_embedding") && json["scale_embedding"] != nlohmann::json(false))
    throw refusal("масштабированные эмбеддинги не поддерживаются");
  const auto dim = [&](const char* key, int64_t max) {
    if (!json_present(json, key)) throw refusal(std::string("нет ключа ") + key);
    try {
      return static_cast<int>(json_integer(json[key], 1, max, key));
    } catch (const RecognizerError& e) {
      throw refusal(e.what());
    }
  };
  constexpr int64_t kWide = int64_t{1} << 20;
  WhisperDims d;
  d.n_mels = dim("num_mel_bins", 1024);
  d.n_audio_ctx = dim("max_source_positions", kWide);
  d.n_text_ctx = dim("max_target_positions", kWide);
  d.n_vocab = dim("vocab_size", kWide);
  d.d_model = dim("d_model", kWide);
  d.ffn_dim = dim("encoder_ffn_dim", kWide);
  d.encoder_layers = dim("encoder_layers", 1024);
  d.encoder_heads = dim("encoder_attention_heads", 1024);
  d.decoder_layers = dim("decoder_layers", 1024);
  d.decoder_heads = dim("decoder_attention_heads", 1024);
  if (dim("decoder_ffn_dim", kWide) != d.ffn_dim)
    throw refusal("ширина FFN кодера и декодера различается");
  if (d.d_model % d.encoder_heads != 0 || d.d_model % d.decoder_heads != 0)
    throw refusal("d_model не кратна числу голов внимания");
  return d;
}

std::vector<std::string> read_checkpoint_vocabulary(const fs::path& tokenizer_json,
                                                    int vocab_size) {
  const nlohmann::json json = read_object(tokenizer_json, "токенизатора");
  const auto refusal = [&](const std::string& why) {
    return RecognizerError("Файл токенизатора модели " + quoted(tokenizer_json) +
                           " не подходит: " + why + ".");
  };
  std::vector<std::string> tokens;
  std::vector<bool> filled;
  const auto put = [&](const nlohmann::json& id_value, const std::string& token) {
    const auto id = static_cast<size_t>(json_integer(id_value, 0, vocab_size - 1, token));
    if (id >= tokens.size()) {
      tokens.resize(id + 1);
      filled.resize(id + 1, false);
    }
    if (filled[id] && tokens[id] != token)
      throw RecognizerError("у id " + std::to_string(id) + " два токена, «" + tokens[id] + "» и «" +
                            token + "»");
    tokens[id] = token;
    filled[id] = true;
  };
  try {
    const nlohmann::json& model = json.at("model");
    if (!model.at("vocab").is_object()) throw RecognizerError("model.vocab не объект");
    for (const auto& [token, id] : model["vocab"].items()) put(id, token);
    if (json_present(json, "added_tokens")) {
      for (const auto& added : json_list(json, "added_tokens"))
        put(added.at("id"), added.at("content").get<std::string>());
    }
  } catch (const RecognizerError& e) {
    throw refusal(e.what());
  } catch (const std::exception& e) {
    throw refusal(std::string("нет словаря model.vocab или added_tokens: ") + e.what());
  }
  if (tokens.empty()) throw refusal("словарь пуст");
  const auto hole = std::find(filled.begin(), filled.end(), false);
  if (hole != filled.end())
    throw refusal("у id " + std::to_string(hole - filled.begin()) + " нет токена");
  // The converter appends the timestamp tokens the tokenizer may lack: <|0.00|> … in 0.02 s steps.
  for (size_t i = 0; tokens.size() < static_cast<size_t>(vocab_size); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", static_cast<double>(i) * 0.02);
    tokens.emplace_back(text);
  }
  return tokens;
}

WhisperConfig read_checkpoint_config(const fs::path& folder, const WhisperDims& dims,
                                     const std::vector<std::string>& vocabulary) {
  const fs::path generation_path = folder / "generation_config.json";
  const fs::path config_path = folder / "config.json";
  std::error_code ec;
  const bool has_generation = fs::is_regular_file(generation_path, ec);
  const nlohmann::json config = read_object(config_path, "конфигурации");
  const nlohmann::json generation =
      has_generation ? read_object(generation_path, "параметров генерации") : nlohmann::json{};
  WhisperConfig out;
  const fs::path* source = &config_path;
  try {
    // Checkpoints saved before generation_config.json existed keep these in config.json.
    const auto ids = [&](const char* key) {
      source = has_generation && json_present(generation, key) ? &generation_path : &config_path;
      return json_id_list(source == &generation_path ? generation : config, key);
    };
    out.suppress_ids = ids("suppress_tokens");
    out.suppress_ids_begin = ids("begin_suppress_tokens");

    source = &generation_path;
    const bool multilingual = !(json_present(generation, "is_multilingual") &&
                                generation["is_multilingual"] == nlohmann::json(false));
    if (json_present(generation, "lang_to_id")) {
      if (!generation["lang_to_id"].is_object()) throw RecognizerError("lang_to_id — не объект");
      for (const auto& [token, id] : generation["lang_to_id"].items())
        out.lang_ids.push_back(static_cast<int>(json_integer(id, 0, dims.n_vocab - 1, token)));
      std::sort(out.lang_ids.begin(), out.lang_ids.end());
    } else if (multilingual) {
      // The language tokens lie between <|startoftranscript|> and <|translate|>.
      const auto sot = std::find(vocabulary.begin(), vocabulary.end(), "<|startoftranscript|>");
      const auto translate = std::find(vocabulary.begin(), vocabulary.end(), "<|translate|>");
      for (auto it = sot;
           sot != vocabulary.end() && translate != vocabulary.end() && ++it < translate;)
        out.lang_ids.push_back(static_cast<int>(it - vocabulary.begin()));
    }
    out.alignment_heads = json_alignment_heads(generation);
    if (!json_present(generation, "alignment_heads")) {
      // Without a table the converter takes every head of the decoder's upper half.
      for (int layer = dims.decoder_layers / 2; layer < dims.decoder_layers; ++layer)
        for (int head = 0; head < dims.decoder_heads; ++head)
          out.alignment_heads.emplace_back(layer, head);
    }
  } catch (const std::exception& e) {
    throw RecognizerError("Файл " + quoted(*source) + " повреждён: " + e.what() + ".");
  }
  out.num_mel_bins = dims.n_mels;
  return out;
}

// One piece of a variable's bytes: a checkpoint tensor, zeros, or bytes held here.
struct CheckpointTensors::Part {
  const SafetensorsFile* file = nullptr;
  const VariableInfo* tensor = nullptr;
  uint64_t num_bytes = 0;
  std::vector<std::byte> bytes;  // when neither a tensor nor zeros
  bool zeros = false;
};

namespace {

class Mapper {
 public:
  explicit Mapper(const std::vector<SafetensorsFile>& files) : files_(files) {
    for (const auto& file : files_) {
      for (const auto& t : file.tensors()) {
        if (!tensors_.emplace(t.name, std::pair{&file, &t}).second)
          throw RecognizerError("Тензор " + t.name + " есть и в " + quoted(file.path()) +
                                ", и в другом файле весов модели.");
      }
    }
    prefix_ = tensors_.count("model.encoder.conv1.weight") ? "model." : "";
  }

  using Source = std::variant<std::string, int64_t>;  // a checkpoint tensor, or that many zeros

  // A variable made of `sources` laid end to end; each named tensor must have the shape
  // `shapes` gives for it.
  void fused(const std::string& name, std::vector<int64_t> shape,
             const std::vector<std::pair<Source, std::vector<int64_t>>>& sources) {
    VariableInfo v;
    v.name = name;
    v.shape = std::move(shape);
    std::vector<CheckpointTensors::Part> parts;
    const VariableInfo* first = nullptr;
    for (const auto& [source, part_shape] : sources) {
      if (const auto* tensor_name = std::get_if<std::string>(&source)) {
        const auto& [file, tensor] = take(prefix_ + *tensor_name, part_shape);
        if (first != nullptr && tensor->dtype != first->dtype)
          refuse(*file, "тензоры " + first->name + " и " + tensor->name + " разных типов");
        first = first ? first : tensor;
        parts.push_back({file, tensor, tensor->num_bytes, {}, false});
      } else {
        parts.push_back(
            {nullptr, nullptr, static_cast<uint64_t>(std::get<int64_t>(source)), {}, true});
      }
    }
    v.dtype = first->dtype;
    for (auto& part : parts) {
      if (part.zeros) part.num_bytes *= dtype_size(v.dtype);
      v.num_bytes += part.num_bytes;
    }
    add(std::move(v), std::move(parts));
  }

  void plain(const std::string& name, const std::string& tensor, std::vector<int64_t> shape) {
    fused(name, shape, {{tensor, shape}});
  }

  void scalar(const std::string& name, DType dtype, int64_t value) {
    VariableInfo v;
    v.name = name;
    v.dtype = dtype;
    v.num_bytes = dtype_size(dtype);
    std::vector<std::byte> bytes(v.num_bytes);
    const auto narrow = static_cast<uint64_t>(value);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte((narrow >> (8 * i)) & 0xff);
    add(std::move(v), {{nullptr, nullptr, bytes.size(), std::move(bytes), false}});
  }

  bool has(const std::string& tensor) const { return tensors_.count(prefix_ + tensor) != 0; }

  // Every checkpoint tensor must have gone into the model: an unknown one means another
  // architecture, whose missing part would otherwise be silently dropped.
  void check_all_used() const {
    for (const auto& [name, source] : tensors_) {
      if (!used_.count(name)) refuse(*source.first, "лишний тензор " + name);
    }
  }

  std::vector<VariableInfo> variables;
  std::vector<std::vector<CheckpointTensors::Part>> parts;

 private:
  [[noreturn]] void refuse(const SafetensorsFile& file, const std::string& why) const {
    throw RecognizerError("Веса модели " + quoted(file.path()) +
                          " не подходят как модель Whisper: " + why + ".");
  }

  std::pair<const SafetensorsFile*, const VariableInfo*> take(const std::string& name,
                                                              const std::vector<int64_t>& shape) {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) refuse(files_.front(), "нет тензора " + name);
    const auto& [file, tensor] = it->second;
    if (tensor->shape != shape)
      refuse(*file, "у тензора " + name + " форма " + shape_text(tensor->shape) +
                        ", а по config.json нужна " + shape_text(shape));
    used_.insert(name);
    return it->second;
  }

  void add(VariableInfo v, std::vector<CheckpointTensors::Part> p) {
    v.offset = parts.size();
    variables.push_back(std::move(v));
    parts.push_back(std::move(p));
  }

  const std::vector<SafetensorsFile>& files_;
  std::map<std::string, std::pair<const SafetensorsFile*, const VariableInfo*>> tensors_;
  std::set<std::string> used_;
  std::string prefix_;
};

// The flags a converted decoder records: pre-norm, GELU, no embedding scale.
constexpr int64_t kGeluActivation = 3;

}  // namespace

CheckpointTensors::CheckpointTensors(const std::vector<fs::path>& files, const WhisperDims& dims) {
  for (const auto& file : files) files_.push_back(SafetensorsFile::open(file));
  if (files_.empty()) throw RecognizerError("У модели нет файлов весов.");
  Mapper map(files_);
  const int64_t d = dims.d_model;
  const int64_t f = dims.ffn_dim;
  const auto attention = [&](const std::string& out, const std::string& in, bool self) {
    const std::string q = in + ".q_proj.", k = in + ".k_proj.", v = in + ".v_proj.";
    if (self) {
      map.fused(out + "/linear_0/weight", {3 * d, d},
                {{q + "weight", {d, d}}, {k + "weight", {d, d}}, {v + "weight", {d, d}}});
      map.fused(out + "/linear_0/bias", {3 * d}, {{q + "bias", {d}}, {d, {}}, {v + "bias", {d}}});
    } else {
      map.plain(out + "/linear_0/weight", q + "weight", {d, d});
      map.plain(out + "/linear_0/bias", q + "bias", {d});
      map.fused(out + "/linear_1/weight", {2 * d, d},
                {{k + "weight", {d, d}}, {v + "weight", {d, d}}});
      map.fused(out + "/linear_1/bias", {2 * d}, {{d, {}}, {v + "bias", {d}}});
    }
    const std::string last = out + (self ? "/linear_1" : "/linear_2");
    map.plain(last + "/weight", in + ".out_proj.weight", {d, d});
    map.plain(last + "/bias", in + ".out_proj.bias", {d});
  };
  const auto norm = [&](const std::string& out, const std::string& in) {
    map.plain(out + "/gamma", in + ".weight", {d});
    map.plain(out + "/beta", in + ".bias", {d});
  };
  const auto ffn = [&](const std::string& out, const std::string& in) {
    norm(out + "/layer_norm", in + ".final_layer_norm");
    map.plain(out + "/linear_0/weight", in + ".fc1.weight", {f, d});
    map.plain(out + "/linear_0/bias", in + ".fc1.bias", {f});
    map.plain(out + "/linear_1/weight", in + ".fc2.weight", {d, f});
    map.plain(out + "/linear_1/bias", in + ".fc2.bias", {d});
  };

  map.plain("encoder/conv1/weight", "encoder.conv1.weight", {d, dims.n_mels, 3});
  map.plain("encoder/conv1/bias", "encoder.conv1.bias", {d});
  map.plain("encoder/conv2/weight", "encoder.conv2.weight", {d, d, 3});
  map.plain("encoder/conv2/bias", "encoder.conv2.bias", {d});
  map.plain("encoder/position_encodings/encodings", "encoder.embed_positions.weight",
            {dims.n_audio_ctx, d});
  map.scalar("encoder/num_heads", DType::int16, dims.encoder_heads);
  for (int i = 0; i < dims.encoder_layers; ++i) {
    const std::string out = "encoder/layer_" + std::to_string(i);
    const std::string in = "encoder.layers." + std::to_string(i);
    norm(out + "/self_attention/layer_norm", in + ".self_attn_layer_norm");
    attention(out + "/self_attention", in + ".self_attn", true);
    ffn(out + "/ffn", in);
  }
  norm("encoder/layer_norm", "encoder.layer_norm");

  map.plain("decoder/embeddings/weight", "decoder.embed_tokens.weight", {dims.n_vocab, d});
  map.plain("decoder/position_encodings/encodings", "decoder.embed_positions.weight",
            {dims.n_text_ctx, d});
  map.scalar("decoder/num_heads", DType::int16, dims.decoder_heads);
  map.scalar("decoder/pre_norm", DType::int8, 1);
  map.scalar("decoder/activation", DType::int8, kGeluActivation);
  map.scalar("decoder/scale_embeddings", DType::int8, 0);
  // The rest of what a converted decoder records, at the values Whisper has: no ALiBi, the
  // generic alignment defaults, positions from the first embedding row.
  map.scalar("decoder/alibi", DType::int8, 0);
  map.scalar("decoder/alibi_use_positive_positions", DType::int8, 0);
  map.scalar("decoder/scale_alibi", DType::int8, 0);
  map.scalar("decoder/alignment_heads", DType::int16, 1);
  map.scalar("decoder/alignment_layer", DType::int16, -1);
  map.scalar("decoder/start_from_zero_embedding", DType::int8, 0);
  for (int i = 0; i < dims.decoder_layers; ++i) {
    const std::string out = "decoder/layer_" + std::to_string(i);
    const std::string in = "decoder.layers." + std::to_string(i);
    norm(out + "/self_attention/layer_norm", in + ".self_attn_layer_norm");
    attention(out + "/self_attention", in + ".self_attn", true);
    norm(out + "/attention/layer_norm", in + ".encoder_attn_layer_norm");
    attention(out + "/attention", in + ".encoder_attn", false);
    ffn(out + "/ffn", in);
  }
  norm("decoder/layer_norm", "decoder.layer_norm");
  // proj_out is tied to the embedding; a file that stores it anyway is read as stored.
  if (map.has("proj_out.weight")) {
    map.plain("decoder/projection/weight", "proj_out.weight", {dims.n_vocab, d});
  } else {
    aliases_.emplace_back("decoder/projection/weight", "decoder/embeddings/weight");
  }
  map.check_all_used();

  // Sorted by name like a converted file; each variable's offset keeps the index of its parts.
  std::sort(map.variables.begin(), map.variables.end(),
            [](const VariableInfo& a, const VariableInfo& b) { return a.name < b.name; });
  variables_ = std::move(map.variables);
  parts_ = std::move(map.parts);
}

CheckpointTensors::~CheckpointTensors() = default;

const fs::path& CheckpointTensors::path() const {
  return files_.front().path();
}

void CheckpointTensors::read_range(const VariableInfo& variable, uint64_t byte_offset,
                                   std::span<std::byte> out) const {
  if (variable.offset >= parts_.size() || byte_offset > variable.num_bytes ||
      out.size() > variable.num_bytes - byte_offset)
    fail_damaged("чтение за пределами данных переменной " + variable.name);
  uint64_t part_start = 0;
  size_t written = 0;
  for (const Part& part : parts_[variable.offset]) {
    const uint64_t part_end = part_start + part.num_bytes;
    const uint64_t from = std::max(part_start, byte_offset + written);
    if (written < out.size() && from < part_end) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(part_end - from, out.size() - written));
      const std::span<std::byte> target = out.subspan(written, n);
      if (part.tensor != nullptr)
        part.file->read_range(*part.tensor, from - part_start, target);
      else if (part.zeros)
        std::fill(target.begin(), target.end(), std::byte{0});
      else
        std::memcpy(target.data(), part.bytes.data() + (from - part_start), n);
      written += n;
    }
    part_start = part_end;
  }
}

Checkpoint open_checkpoint(const fs::path& folder) {
  Checkpoint c;
  c.dims = read_checkpoint_dims(folder / "config.json");
  c.vocabulary = read_checkpoint_vocabulary(folder / "tokenizer.json", c.dims.n_vocab);
  c.config = read_checkpoint_config(folder, c.dims, c.vocabulary);
  c.tensors = std::make_unique<CheckpointTensors>(safetensors_files(folder), c.dims);
  return c;
}

}  // namespace recognizer::model
