// The Silero network with made-up weights against a direct evaluation of the graph the weights
// file describes, operation by operation in double precision, on recordings of lengths that
// meet every edge of the windowing: no audio, a part of a window, whole windows (which get a
// window of zeros more), a last window whose zeroed tail covers real samples, and several
// batches of windows with the recurrent state carried between them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognizer/recognizer.h"
#include "vad/silero_vad.h"

namespace recognizer::vad {
namespace {

using Tensors = std::map<std::string, OnnxTensor>;

// Uniform in [-scale, scale) from the engine's raw output, which the standard fixes exactly
// (unlike its distributions).
std::vector<float> uniform(std::mt19937& engine, std::size_t count, double scale) {
  std::vector<float> out(count);
  for (float& v : out) v = static_cast<float>(scale * ((engine() >> 8) * 0x1p-23 - 1.0));
  return out;
}

OnnxTensor float_tensor(std::mt19937& engine, std::vector<int64_t> dims, double scale) {
  std::size_t count = 1;
  for (const int64_t d : dims) count *= static_cast<std::size_t>(d);
  return {std::move(dims), 1, uniform(engine, count, scale)};
}

// Tensors of the file's names and shapes, with values that keep the activations in their
// interesting range (neither all zero after the rectifiers nor saturated in the sigmoids).
Tensors made_up_tensors() {
  std::mt19937 engine(20251014);
  Tensors t;
  t["encoder.feature_extractor.forward_basis_buffer"] = float_tensor(engine, {258, 1, 256}, 0.1);
  const int64_t channels[5] = {129, 128, 64, 64, 128};
  for (int l = 0; l < 4; ++l) {
    const std::string name = "encoder.conv_layers." + std::to_string(l);
    const double scale = 2.0 / std::sqrt(3.0 * static_cast<double>(channels[l]));
    t[name + ".weight"] = float_tensor(engine, {channels[l + 1], channels[l], 3}, scale);
    t[name + ".bias"] = float_tensor(engine, {channels[l + 1]}, 0.1);
  }
  t["onnx::LSTM_209"] = float_tensor(engine, {1, 512, 128}, 0.15);
  t["onnx::LSTM_210"] = float_tensor(engine, {1, 512, 128}, 0.15);
  t["onnx::LSTM_211"] = float_tensor(engine, {1, 1024}, 0.1);
  t["decoder.conv1d.weight"] = float_tensor(engine, {1, 128, 1}, 3.0);
  t["decoder.conv1d.bias"] = float_tensor(engine, {1}, 0.1);
  return t;
}

using Matrix = std::vector<std::vector<double>>;  // [channel][position]

// ONNX Conv over one batch item: weights [out][in][k], zero padding `pad` on both sides.
Matrix conv(const Matrix& x, const OnnxTensor& w, const OnnxTensor* b, int64_t stride,
            int64_t pad) {
  const int64_t out_channels = w.dims[0], in_channels = w.dims[1], k = w.dims[2];
  const auto length = static_cast<int64_t>(x[0].size());
  const int64_t out_length = (length + 2 * pad - k) / stride + 1;
  Matrix y(static_cast<std::size_t>(out_channels),
           std::vector<double>(static_cast<std::size_t>(out_length)));
  for (int64_t o = 0; o < out_channels; ++o)
    for (int64_t t = 0; t < out_length; ++t) {
      double sum = b ? b->floats[static_cast<std::size_t>(o)] : 0.0;
      for (int64_t i = 0; i < in_channels; ++i)
        for (int64_t j = 0; j < k; ++j) {
          const int64_t p = t * stride + j - pad;
          if (p >= 0 && p < length)
            sum += w.floats[static_cast<std::size_t>((o * in_channels + i) * k + j)] *
                   x[static_cast<std::size_t>(i)][static_cast<std::size_t>(p)];
        }
      y[static_cast<std::size_t>(o)][static_cast<std::size_t>(t)] = sum;
    }
  return y;
}

void relu(Matrix& x) {
  for (auto& row : x)
    for (double& v : row) v = std::max(v, 0.0);
}

double sigmoid(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// The reference pipeline's use of the model, written out plainly: pad, cut windows with their
// context, run the graph with the state carried.
std::vector<float> direct_probabilities(const Tensors& t, const std::vector<float>& audio) {
  std::vector<double> padded(audio.begin(), audio.end());
  padded.resize(padded.size() + 512 - padded.size() % 512, 0.0);
  const std::size_t windows = padded.size() / 512;
  std::fill(padded.end() - 64, padded.end(), 0.0);

  std::vector<double> h(128, 0.0), c(128, 0.0);
  std::vector<float> out;
  for (std::size_t w = 0; w < windows; ++w) {
    std::vector<double> input(576, 0.0);
    for (int i = 0; i < 576; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(w * 512) - 64 + i;
      if (at >= 0) input[static_cast<std::size_t>(i)] = padded[static_cast<std::size_t>(at)];
    }
    // Pad (reflect, 128 each side), Conv with the basis at stride 128, drop frame 0, magnitude.
    Matrix x(1, std::vector<double>(576 + 256));
    for (int i = 0; i < 832; ++i) {
      int j = i - 128;
      if (j < 0) j = -j;
      if (j > 575) j = 2 * 575 - j;
      x[0][static_cast<std::size_t>(i)] = input[static_cast<std::size_t>(j)];
    }
    const Matrix spectrum =
        conv(x, t.at("encoder.feature_extractor.forward_basis_buffer"), nullptr, 128, 0);
    Matrix features(129, std::vector<double>(4));
    for (int bin = 0; bin < 129; ++bin)
      for (int f = 0; f < 4; ++f)
        features[static_cast<std::size_t>(bin)][static_cast<std::size_t>(f)] = std::hypot(
            spectrum[static_cast<std::size_t>(bin)][static_cast<std::size_t>(f + 1)],
            spectrum[static_cast<std::size_t>(bin + 129)][static_cast<std::size_t>(f + 1)]);
    const int64_t strides[4] = {1, 2, 2, 1};
    for (int l = 0; l < 4; ++l) {
      const std::string name = "encoder.conv_layers." + std::to_string(l);
      features = conv(features, t.at(name + ".weight"), &t.at(name + ".bias"), strides[l], 1);
      relu(features);
    }
    // ONNX LSTM, gates i, o, f, c.
    const auto& W = t.at("onnx::LSTM_209").floats;
    const auto& R = t.at("onnx::LSTM_210").floats;
    const auto& B = t.at("onnx::LSTM_211").floats;
    std::vector<double> gates(512);
    for (std::size_t g = 0; g < 512; ++g) {
      double sum = B[g] + B[512 + g];
      for (std::size_t k = 0; k < 128; ++k)
        sum += W[g * 128 + k] * features[k][0] + R[g * 128 + k] * h[k];
      gates[g] = sum;
    }
    double logit = t.at("decoder.conv1d.bias").floats[0];
    for (std::size_t j = 0; j < 128; ++j) {
      c[j] = sigmoid(gates[256 + j]) * c[j] + sigmoid(gates[j]) * std::tanh(gates[384 + j]);
      h[j] = sigmoid(gates[128 + j]) * std::tanh(c[j]);
      logit += std::max(h[j], 0.0) * t.at("decoder.conv1d.weight").floats[j];
    }
    out.push_back(static_cast<float>(sigmoid(logit)));
  }
  return out;
}

std::vector<float> test_audio(std::size_t length) {
  std::mt19937 engine(7);
  std::vector<float> audio = uniform(engine, length, 0.05);
  for (std::size_t i = 0; i < length; ++i)
    audio[i] += static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)) *
                                   std::sin(0.0007 * static_cast<double>(i)));
  return audio;
}

TEST(SileroDetector, EqualsTheGraphEvaluatedDirectly) {
  const Tensors tensors = made_up_tensors();
  const auto weights = std::make_shared<const SileroWeights>(silero_weights_from_tensors(tensors));
  const std::size_t lengths[] = {0,   1,   300,          460,      511,
                                 512, 513, 64 * 512 - 1, 64 * 512, 70 * 512 + 500};
  double spread = 0.0;
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::vector<float> audio = test_audio(length);
    const std::vector<float> expected = direct_probabilities(tensors, audio);
    const std::vector<float> whole = silero_probabilities(weights, audio);
    ASSERT_EQ(whole.size(), expected.size());
    ASSERT_EQ(static_cast<int64_t>(whole.size()), window_count(static_cast<int64_t>(length)));
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_NEAR(whole[i], expected[i], 2e-5) << "window " << i;
      spread = std::max(spread, std::abs(expected[i] - 0.5));
    }

    // Pieces that end anywhere within windows, and two threads, change nothing.
    SileroDetector detector(weights, 2);
    std::vector<float> pieces;
    for (std::size_t at = 0, step = 1; at < length; at += step, step = step * 3 % 1019 + 1)
      detector.push(std::span(audio).subspan(at, std::min(step, length - at)), pieces);
    detector.finish(pieces);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(pieces[i], whole[i], 1e-6f);
  }
  // The made-up network must not be trivially constant.
  EXPECT_GT(spread, 0.05);
}

struct ShapeCase {
  const char* tensor;
  std::vector<int64_t> dims;  // empty: the tensor is removed
};

TEST(SileroWeights, RefuseTensorsOfOtherShapes) {
  const std::vector<ShapeCase> cases = {
      {"encoder.feature_extractor.forward_basis_buffer", {258, 256}},
      {"encoder.conv_layers.0.weight", {128, 128, 3}},
      {"encoder.conv_layers.1.bias", {128}},
      {"encoder.conv_layers.3.weight", {128, 64, 5}},
      {"onnx::LSTM_209", {1, 512, 64}},
      {"onnx::LSTM_210", {}},
      {"onnx::LSTM_211", {1, 512}},
      {"decoder.conv1d.weight", {1, 128}},
      {"decoder.conv1d.bias", {}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.tensor);
    Tensors tensors = made_up_tensors();
    if (c.dims.empty()) {
      tensors.erase(c.tensor);
    } else {
      OnnxTensor& t = tensors.at(c.tensor);
      t.dims = c.dims;
      std::size_t count = 1;
      for (const int64_t d : c.dims) count *= static_cast<std::size_t>(d);
      t.floats.assign(count, 0.5f);
    }
    try {
      silero_weights_from_tensors(tensors);
      ADD_FAILURE() << "accepted";
    } catch (const RecognizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.tensor), std::string::npos) << e.what();
    }
  }
  Tensors other_type = made_up_tensors();
  other_type.at("decoder.conv1d.bias").data_type = 7;
  other_type.at("decoder.conv1d.bias").floats.clear();
  EXPECT_THROW(silero_weights_from_tensors(other_type), RecognizerError);
}

}  // namespace
}  // namespace recognizer::vad
