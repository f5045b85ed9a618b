#include "model/whisper_weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/checkpoint.h"
#include "model/half.h"
#include "model/model_folder.h"
#include "model/quantize.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::model {

namespace {

constexpr uint32_t kNewestWhisperRevision = 3;
constexpr int64_t kGeluActivation = 3;
// Rows are streamed from the file in chunks of about this many bytes, so converting even the
// embedding never needs a second copy of it in memory.
constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

class Loader {
 public:
  Loader(const TensorSource& file, ComputeType type, const AbortHook& abort_requested)
      : file_(file), type_(type), abort_requested_(abort_requested) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw RecognizerError("Файл модели «" + transcriber_core::path_to_utf8(file_.path()) +
                          "» не подходит как модель Whisper: " + what);
  }

  const VariableInfo& get(const std::string& name, const std::vector<int64_t>& shape) const {
    const VariableInfo& v = file_.get(name);
    if (v.shape != shape) {
      fail("у переменной " + name + " форма " + shape_text(v.shape) + ", а нужна " +
           shape_text(shape));
    }
    return v;
  }

  const VariableInfo& get_matrix(const std::string& name) const {
    const VariableInfo& v = file_.get(name);
    if (v.shape.size() < 2) fail("переменная " + name + " не матрица");
    return v;
  }

  int64_t scalar(const std::string& name) const { return file_.read_int(file_.get(name)); }

  std::optional<int64_t> optional_scalar(const std::string& name) const {
    const VariableInfo* v = file_.find(name);
    if (v == nullptr) return std::nullopt;
    return file_.read_int(*v);
  }

  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const {
    const VariableInfo& v = get(name, shape);
    if (v.dtype == DType::int8) return dequantized(v);
    if (v.dtype != DType::float32 && v.dtype != DType::float16 && v.dtype != DType::bfloat16) {
      fail("у переменной " + name + " неподдерживаемый тип " + std::string(dtype_name(v.dtype)));
    }
    return file_.read_floats(v);
  }

  LayerNormWeights layer_norm(const std::string& prefix, int64_t d) const {
    return {floats(prefix + "/gamma", {d}), floats(prefix + "/beta", {d})};
  }

  Conv1dWeights conv(const std::string& prefix, int64_t out, int64_t in) const {
    const VariableInfo& w = get_matrix(prefix + "/weight");
    if (w.shape.size() != 3 || w.shape[0] != out || w.shape[1] != in || w.shape[2] < 1) {
      fail("у переменной " + w.name + " форма " + shape_text(w.shape) + ", а нужна [" +
           std::to_string(out) + ", " + std::to_string(in) + ", kernel]");
    }
    Conv1dWeights c;
    c.out_channels = out;
    c.in_channels = in;
    c.kernel_size = w.shape[2];
    c.weight = floats(w.name, w.shape);
    c.bias = floats(prefix + "/bias", {out});
    return c;
  }

  DenseWeights dense(const std::string& prefix, int64_t out, int64_t in, bool with_bias) {
    // The matrices are nearly all of the file; the largest takes a fraction of a second.
    if (abort_requested_ && abort_requested_()) throw RecognizerAborted();
    const std::string name = prefix + "/weight";
    const VariableInfo& w = get(name, {out, in});
    DenseWeights d;
    d.out_features = out;
    d.in_features = in;
    if (w.dtype == DType::int8) {
      if (type_ == ComputeType::int8) {
        d.qweight.resize(static_cast<size_t>(out * in));
        file_.read_range(w, 0, std::as_writable_bytes(std::span(d.qweight)));
        d.scale = row_scales(w);
      } else {
        d.weight = dequantized(w);
      }
    } else if (w.dtype == DType::float32 || w.dtype == DType::float16 ||
               w.dtype == DType::bfloat16) {
      if (type_ == ComputeType::int8) {
        quantize_rows(w, d);
      } else {
        d.weight = file_.read_floats(w);
      }
    } else {
      fail("у веса " + name + " неподдерживаемый тип " + std::string(dtype_name(w.dtype)));
    }
    if (with_bias) d.bias = floats(prefix + "/bias", {out});
    return d;
  }

 private:
  std::vector<float> row_scales(const VariableInfo& w) const {
    const VariableInfo* s = file_.find(w.name + "_scale");
    if (s == nullptr) fail("у веса int8 " + w.name + " нет масштаба");
    const bool float_type =
        s->dtype == DType::float32 || s->dtype == DType::float16 || s->dtype == DType::bfloat16;
    if (s->shape != std::vector<int64_t>{w.shape[0]} || !float_type) {
      fail("масштаб веса " + w.name + " должен быть вектором чисел " + shape_text({w.shape[0]}));
    }
    std::vector<float> scales = file_.read_floats(*s);
    // Weights are divided by their scale: zero, negative or undefined ones would poison every
    // product with this layer.
    for (size_t r = 0; r < scales.size(); ++r) {
      if (!(scales[r] > 0.0f && scales[r] < std::numeric_limits<float>::infinity())) {
        fail("масштаб веса " + w.name + " в строке " + std::to_string(r) +
             " не положительное число");
      }
    }
    return scales;
  }

  // An int8 tensor with one scale per leading-dimension row, back to float32.
  std::vector<float> dequantized(const VariableInfo& w) const {
    if (w.shape.empty()) fail("переменная int8 " + w.name + " не состоит из строк");
    const std::vector<float> scales = row_scales(w);
    std::vector<float> values = file_.read_floats(w);
    const size_t row = values.size() / scales.size();
    for (size_t r = 0; r < scales.size(); ++r) {
      const float inverse = 1.0f / scales[r];
      for (size_t i = 0; i < row; ++i) values[r * row + i] *= inverse;
    }
    return values;
  }

  void quantize_rows(const VariableInfo& w, DenseWeights& d) {
    const size_t rows = static_cast<size_t>(w.shape[0]);
    const size_t cols = static_cast<size_t>(w.shape[1]);
    const size_t item = dtype_size(w.dtype);
    const size_t row_bytes = cols * item;
    const size_t rows_per_chunk = std::max<size_t>(1, kChunkBytes / std::max<size_t>(row_bytes, 1));
    d.qweight.resize(rows * cols);
    d.scale.resize(rows);
    row_.resize(cols);
    for (size_t r0 = 0; r0 < rows; r0 += rows_per_chunk) {
      const size_t n = std::min(rows_per_chunk, rows - r0);
      raw_.resize(n * row_bytes);
      file_.read_range(w, r0 * row_bytes, raw_);
      for (size_t r = 0; r < n; ++r) {
        const std::byte* src = raw_.data() + r * row_bytes;
        to_floats(w.dtype, src, cols);
        const float scale =
            quantize_row_s8(row_, std::span(d.qweight).subspan((r0 + r) * cols, cols));
        if (std::isnan(scale)) {
          fail("вес " + w.name + " в строке " + std::to_string(r0 + r) +
               " содержит бесконечное или неопределённое значение");
        }
        d.scale[r0 + r] = scale;
      }
    }
  }

  void to_floats(DType type, const std::byte* src, size_t n) {
    switch (type) {
      case DType::float16:
        half_to_float(std::span(reinterpret_cast<const uint16_t*>(src), n), row_);
        return;
      case DType::float32:
        std::memcpy(row_.data(), src, n * sizeof(float));
        return;
      case DType::bfloat16:
        for (size_t i = 0; i < n; ++i) {
          uint16_t b;
          std::memcpy(&b, src + 2 * i, 2);
          row_[i] = std::bit_cast<float>(uint32_t{b} << 16);
        }
        return;
      default:
        fail("неожиданный тип при преобразовании в float");
    }
  }

  const TensorSource& file_;
  ComputeType type_;
  const AbortHook& abort_requested_;
  std::vector<std::byte> raw_;
  std::vector<float> row_;
};

int count_layers(const TensorSource& file, const std::string& side) {
  int n = 0;
  while (file.find(side + "/layer_" + std::to_string(n) + "/self_attention/linear_0/weight")) ++n;
  return n;
}

int to_int_dim(int64_t value, const char* what, const Loader& loader) {
  if (value <= 0 || value > (int64_t{1} << 30))
    loader.fail(std::string("недопустимое значение: ") + what);
  return static_cast<int>(value);
}

}  // namespace

ComputeType parse_compute_type(std::string_view name) {
  if (name == "int8" || name == "int8_float32") return ComputeType::int8;
  if (name == "float32") return ComputeType::float32;
  throw RecognizerError("Неподдерживаемый тип вычислений «" + std::string(name) +
                        "» (поддерживаются int8 и float32).");
}

WhisperWeights load_whisper_weights(const ModelFile& file, ComputeType compute_type,
                                    const AbortHook& abort_requested) {
  const Loader load(file, compute_type, abort_requested);
  if (file.spec_name() != "WhisperSpec") {
    load.fail("в нём модель " + file.spec_name() + ", а не WhisperSpec");
  }
  if (file.spec_revision() > kNewestWhisperRevision) {
    load.fail("ревизия спецификации " + std::to_string(file.spec_revision()) + " новее, чем " +
              std::to_string(kNewestWhisperRevision));
  }
  return build_whisper_weights(file, compute_type, abort_requested);
}

WhisperWeights build_whisper_weights(const TensorSource& file, ComputeType compute_type,
                                     const AbortHook& abort_requested) {
  Loader load(file, compute_type, abort_requested);
  if (const auto activation = load.optional_scalar("decoder/activation");
      activation && *activation != kGeluActivation) {
    load.fail("активация декодера " + std::to_string(*activation) + " не GELU");
  }
  if (const auto pre_norm = load.optional_scalar("decoder/pre_norm"); pre_norm && *pre_norm != 1) {
    load.fail("декодеры с пост-нормализацией не поддерживаются");
  }
  if (const auto scaled = load.optional_scalar("decoder/scale_embeddings");
      scaled && *scaled != 0) {
    load.fail("масштабированные эмбеддинги не поддерживаются");
  }

  WhisperWeights w;
  w.compute_type = compute_type;
  WhisperDims& dims = w.dims;
  const VariableInfo& conv1 = load.get_matrix("encoder/conv1/weight");
  dims.d_model = to_int_dim(conv1.shape[0], "ширина модели", load);
  dims.n_mels = to_int_dim(conv1.shape[1], "число мел-полос", load);
  const int64_t d = dims.d_model;
  dims.n_audio_ctx = to_int_dim(load.get_matrix("encoder/position_encodings/encodings").shape[0],
                                "позиции кодера", load);
  dims.n_text_ctx = to_int_dim(load.get_matrix("decoder/position_encodings/encodings").shape[0],
                               "позиции декодера", load);
  dims.n_vocab =
      to_int_dim(load.get_matrix("decoder/embeddings/weight").shape[0], "размер словаря", load);
  dims.encoder_layers = count_layers(file, "encoder");
  dims.decoder_layers = count_layers(file, "decoder");
  if (dims.encoder_layers == 0 || dims.decoder_layers == 0)
    load.fail("нет слоёв кодера или декодера");
  dims.ffn_dim = to_int_dim(load.get_matrix("encoder/layer_0/ffn/linear_0/weight").shape[0],
                            "ширина FFN", load);
  dims.encoder_heads = to_int_dim(load.scalar("encoder/num_heads"), "число голов кодера", load);
  dims.decoder_heads = to_int_dim(load.scalar("decoder/num_heads"), "число голов декодера", load);
  if (d % dims.encoder_heads != 0 || d % dims.decoder_heads != 0) {
    load.fail("ширина модели " + std::to_string(d) + " не кратна числу голов внимания");
  }
  const int64_t f = dims.ffn_dim;

  const auto self_attention = [&](const std::string& p) {
    SelfAttentionWeights a;
    a.layer_norm = load.layer_norm(p + "/layer_norm", d);
    a.qkv = load.dense(p + "/linear_0", 3 * d, d, true);
    a.out = load.dense(p + "/linear_1", d, d, true);
    return a;
  };
  const auto ffn = [&](const std::string& p) {
    FeedForwardWeights m;
    m.layer_norm = load.layer_norm(p + "/layer_norm", d);
    m.fc1 = load.dense(p + "/linear_0", f, d, true);
    m.fc2 = load.dense(p + "/linear_1", d, f, true);
    return m;
  };

  // Decoder first: the converter sorts names, so this follows the file's own order.
  w.token_embedding = load.dense("decoder/embeddings", dims.n_vocab, d, false);
  for (int i = 0; i < dims.decoder_layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    DecoderLayerWeights layer;
    layer.cross_attention.layer_norm = load.layer_norm(p + "/attention/layer_norm", d);
    layer.cross_attention.query = load.dense(p + "/attention/linear_0", d, d, true);
    layer.cross_attention.kv = load.dense(p + "/attention/linear_1", 2 * d, d, true);
    layer.cross_attention.out = load.dense(p + "/attention/linear_2", d, d, true);
    layer.ffn = ffn(p + "/ffn");
    layer.self_attention = self_attention(p + "/self_attention");
    w.decoder_layers.push_back(std::move(layer));
  }
  w.decoder_norm = load.layer_norm("decoder/layer_norm", d);
  w.decoder_positions = load.floats("decoder/position_encodings/encodings", {dims.n_text_ctx, d});
  if (file.find("decoder/projection/weight") != nullptr &&
      !file.is_alias("decoder/projection/weight")) {
    w.separate_projection = load.dense("decoder/projection", dims.n_vocab, d,
                                       file.find("decoder/projection/bias") != nullptr);
  }

  w.conv1 = load.conv("encoder/conv1", d, dims.n_mels);
  w.conv2 = load.conv("encoder/conv2", d, d);
  for (int i = 0; i < dims.encoder_layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    EncoderLayerWeights layer;
    layer.ffn = ffn(p + "/ffn");
    layer.self_attention = self_attention(p + "/self_attention");
    w.encoder_layers.push_back(std::move(layer));
  }
  w.encoder_norm = load.layer_norm("encoder/layer_norm", d);
  w.encoder_positions = load.floats("encoder/position_encodings/encodings", {dims.n_audio_ctx, d});
  return w;
}

WhisperModelFolder load_whisper_folder(const std::filesystem::path& folder,
                                       ComputeType compute_type, const AbortHook& abort_requested) {
  if (const std::vector<std::string> missing = missing_model_files(folder); !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw RecognizerError("В папке модели «" + transcriber_core::path_to_utf8(folder) +
                          "» нет файлов: " + names + ".");
  }
  WhisperModelFolder m;
  if (model_layout(folder) == ModelLayout::transformers) {
    Checkpoint checkpoint = open_checkpoint(folder);
    m.config = std::move(checkpoint.config);
    m.vocabulary = std::move(checkpoint.vocabulary);
    m.weights = build_whisper_weights(*checkpoint.tensors, compute_type, abort_requested);
  } else {
    m.config = read_whisper_config(folder / "config.json");
    m.vocabulary = read_vocabulary(folder);
    const ModelFile file = ModelFile::open(folder / "model.bin");
    m.weights = load_whisper_weights(file, compute_type, abort_requested);
  }
  m.weights.layer_norm_epsilon = m.config.layer_norm_epsilon;
  if (m.vocabulary.size() != static_cast<size_t>(m.weights.dims.n_vocab)) {
    throw RecognizerError("Словарь модели в «" + transcriber_core::path_to_utf8(folder) +
                          "» не соответствует её весам: токенов в словаре " +
                          std::to_string(m.vocabulary.size()) + ", строк эмбеддингов " +
                          std::to_string(m.weights.dims.n_vocab) + ".");
  }
  const auto check_ids = [&](const std::vector<int>& ids, const char* key) {
    for (const int id : ids) {
      if (id < 0 || id >= m.weights.dims.n_vocab) {
        throw RecognizerError("Конфигурация модели в «" + transcriber_core::path_to_utf8(folder) +
                              "» указывает в " + key + " токен " + std::to_string(id) +
                              ", которого нет в словаре.");
      }
    }
  };
  check_ids(m.config.suppress_ids, "suppress_ids");
  check_ids(m.config.suppress_ids_begin, "suppress_ids_begin");
  check_ids(m.config.lang_ids, "lang_ids");
  const WhisperDims& dims = m.weights.dims;
  for (const auto& [layer, head] : m.config.alignment_heads) {
    if (layer >= dims.decoder_layers || head >= dims.decoder_heads) {
      throw RecognizerError("Конфигурация модели в «" + transcriber_core::path_to_utf8(folder) +
                            "» называет в alignment_heads голову " + std::to_string(head) +
                            " слоя " + std::to_string(layer) + ", которой у модели нет.");
    }
  }
  // The features are computed for the band count the encoder's first convolution takes; files
  // that say otherwise describe another model.
  const PreprocessorConfig preprocessor =
      read_preprocessor_config(folder / "preprocessor_config.json");
  for (const auto& [bands, source] :
       {std::pair{preprocessor.feature_size, "preprocessor_config.json"},
        std::pair{m.config.num_mel_bins, "config.json"}}) {
    if (bands && *bands != dims.n_mels) {
      throw RecognizerError("Модель в «" + transcriber_core::path_to_utf8(folder) +
                            "» не согласована: " + source + " говорит о " + std::to_string(*bands) +
                            " мел-полосах, а её веса ждут " + std::to_string(dims.n_mels) + ".");
    }
  }
  return m;
}

}  // namespace recognizer::model
