#pragma once
// The Silero VAD v6 network's parameters, taken from the ONNX file the reference pipeline ships
// (silero_vad_v6.onnx) and laid out the way our kernels read them. Only that exact file is
// accepted: its size and SHA-256 are checked before it is parsed, and every tensor's shape after.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer/recognizer.h"
#include "vad/onnx_tensors.h"

namespace recognizer::vad {

inline constexpr std::string_view kSileroFileName = "silero_vad_v6.onnx";
inline constexpr uint64_t kSileroFileBytes = 1245151;
inline constexpr std::string_view kSileroFileSha256 =
    "4cbf549b8326f60f80f2536d9eefeb450a9abe83365a098031c89719f1be17d2";
// Where the file is published: a fixed commit of the reference pipeline's repository, so the
// address always serves these very bytes.
inline constexpr std::string_view kSileroFileUrl =
    "https://raw.githubusercontent.com/SYSTRAN/faster-whisper/"
    "dea24cbcc6cbef23ff599a63be0bbb647a0b23d6/faster_whisper/assets/silero_vad_v6.onnx";

// The network's sizes. Each window of 512 samples is heard with the 64 samples before it.
inline constexpr int kSileroContext = 64;
inline constexpr int kSileroInput = kSileroContext + 512;
inline constexpr int kSileroFrameLength = 256;  // STFT frame
inline constexpr int kSileroHop = 128;
inline constexpr int kSileroBins = 129;  // frequency bins of a frame
inline constexpr int kSileroHidden = 128;

struct SileroConv {
  int64_t in_channels = 0;
  int64_t out_channels = 0;
  int64_t stride = 1;
  // [out][tap][in]: one row per output channel over the three taps, each tap's input channels
  // together, so a convolution is a product with rows of three consecutive input positions.
  std::vector<float> weight;
  std::vector<float> bias;
};

struct SileroWeights {
  std::vector<float> stft_basis;  // [2·129][256]: real parts of the bins, then imaginary parts
  std::array<SileroConv, 4> encoder;
  std::vector<float> lstm_input;        // W [4·128][128], gates i, o, f, c
  std::vector<float> lstm_recurrent_t;  // Rᵀ [128][4·128]
  std::vector<float> lstm_bias;         // input and recurrent biases summed, [4·128]
  std::vector<float> head_weight;       // [128]
  float head_bias = 0.0f;
};

// The parameters from the file's tensors. RecognizerError naming the tensor that is missing or
// has another shape.
SileroWeights silero_weights_from_tensors(const std::map<std::string, OnnxTensor>& tensors);

// Reads the file, refused unless its size and SHA-256 are those of the published file.
// RecognizerError saying what is wrong with it.
SileroWeights load_silero_weights(const std::filesystem::path& file);

}  // namespace recognizer::vad
