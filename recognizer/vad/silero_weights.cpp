#include "vad/silero_weights.h"

#include <fstream>
#include <system_error>

#include "integrity/sha256.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::vad {

namespace {

namespace fs = std::filesystem;

// Tensor names as the exporter wrote them into the file; the recurrent layer's parameters got
// generated names.
constexpr const char* kStftBasis = "encoder.feature_extractor.forward_basis_buffer";
constexpr std::array<const char*, 4> kEncoderWeights = {
    "encoder.conv_layers.0.weight", "encoder.conv_layers.1.weight", "encoder.conv_layers.2.weight",
    "encoder.conv_layers.3.weight"};
constexpr std::array<const char*, 4> kEncoderBiases = {
    "encoder.conv_layers.0.bias", "encoder.conv_layers.1.bias", "encoder.conv_layers.2.bias",
    "encoder.conv_layers.3.bias"};
constexpr const char* kLstmInput = "onnx::LSTM_209";      // W [1][512][128]
constexpr const char* kLstmRecurrent = "onnx::LSTM_210";  // R [1][512][128]
constexpr const char* kLstmBias = "onnx::LSTM_211";       // [1][1024]: W biases, then R biases
constexpr const char* kHeadWeight = "decoder.conv1d.weight";
constexpr const char* kHeadBias = "decoder.conv1d.bias";

struct EncoderLayer {
  int64_t in, out, stride;
};
constexpr std::array<EncoderLayer, 4> kEncoder = {EncoderLayer{kSileroBins, 128, 1},
                                                  EncoderLayer{128, 64, 2}, EncoderLayer{64, 64, 2},
                                                  EncoderLayer{64, 128, 1}};
constexpr int64_t kTaps = 3;
constexpr int64_t kGates = 4 * kSileroHidden;

std::string shape_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

const std::vector<float>& tensor(const std::map<std::string, OnnxTensor>& tensors, const char* name,
                                 const std::vector<int64_t>& dims) {
  const auto it = tensors.find(name);
  if (it == tensors.end())
    throw RecognizerError(std::string("в файле весов нет тензора «") + name + "».");
  if (it->second.data_type != static_cast<int32_t>(OnnxType::float32))
    throw RecognizerError(std::string("тензор «") + name + "» хранит не числа float32.");
  if (it->second.dims != dims)
    throw RecognizerError(std::string("у тензора «") + name + "» форма " +
                          shape_text(it->second.dims) + " вместо " + shape_text(dims) + ".");
  return it->second.floats;
}

std::string describe(const fs::path& file) {
  return "«" + transcriber_core::path_to_utf8(file) + "»";
}

}  // namespace

SileroWeights silero_weights_from_tensors(const std::map<std::string, OnnxTensor>& tensors) {
  SileroWeights w;
  w.stft_basis = tensor(tensors, kStftBasis, {2 * kSileroBins, 1, kSileroFrameLength});
  for (std::size_t l = 0; l < kEncoder.size(); ++l) {
    const auto [in, out, stride] = kEncoder[l];
    const auto& stored = tensor(tensors, kEncoderWeights[l], {out, in, kTaps});
    SileroConv& conv = w.encoder[l];
    conv.in_channels = in;
    conv.out_channels = out;
    conv.stride = stride;
    conv.bias = tensor(tensors, kEncoderBiases[l], {out});
    conv.weight.resize(stored.size());
    for (int64_t o = 0; o < out; ++o)
      for (int64_t i = 0; i < in; ++i)
        for (int64_t t = 0; t < kTaps; ++t)
          conv.weight[static_cast<std::size_t>((o * kTaps + t) * in + i)] =
              stored[static_cast<std::size_t>((o * in + i) * kTaps + t)];
  }
  w.lstm_input = tensor(tensors, kLstmInput, {1, kGates, kSileroHidden});
  const auto& recurrent = tensor(tensors, kLstmRecurrent, {1, kGates, kSileroHidden});
  w.lstm_recurrent_t.resize(recurrent.size());
  for (int64_t g = 0; g < kGates; ++g)
    for (int64_t k = 0; k < kSileroHidden; ++k)
      w.lstm_recurrent_t[static_cast<std::size_t>(k * kGates + g)] =
          recurrent[static_cast<std::size_t>(g * kSileroHidden + k)];
  const auto& biases = tensor(tensors, kLstmBias, {1, 2 * kGates});
  w.lstm_bias.resize(kGates);
  for (int64_t g = 0; g < kGates; ++g)
    w.lstm_bias[static_cast<std::size_t>(g)] =
        biases[static_cast<std::size_t>(g)] + biases[static_cast<std::size_t>(kGates + g)];
  w.head_weight = tensor(tensors, kHeadWeight, {1, kSileroHidden, 1});
  w.head_bias = tensor(tensors, kHeadBias, {1}).front();
  return w;
}

SileroWeights load_silero_weights(const fs::path& file) {
  const std::string unreadable =
      "Не удалось прочитать файл весов детектора речи " + describe(file) + ".";
  const std::string unfit = "Файл весов детектора речи " + describe(file) + " не подходит: ";
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  if (ec) throw RecognizerError(unreadable);
  // Only the published file is accepted, so its size is known before anything is read.
  if (size != kSileroFileBytes)
    throw RecognizerError(unfit + "его размер " + std::to_string(size) + " байт, а не " +
                          std::to_string(kSileroFileBytes) + ".");
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size()))
    throw RecognizerError(unreadable);
  integrity::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  if (sha.hex_digest() != kSileroFileSha256)
    throw RecognizerError(unfit + "его контрольная сумма SHA-256 не совпадает с опубликованной.");
  try {
    return silero_weights_from_tensors(read_onnx_tensors(bytes));
  } catch (const RecognizerError& e) {
    throw RecognizerError(unfit + e.what());
  }
}

}  // namespace recognizer::vad
