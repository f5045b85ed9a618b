// make-test-model: writes a synthetic Whisper model folder (random weights, real format).

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"

namespace {

constexpr const char* kUsage =
    "usage: make-test-model --out DIR [--dims tiny|small|custom] [--layers N] [--d-model N]\n"
    "                       [--heads N] [--mels N] [--ffn N] [--audio-ctx N] [--text-ctx N]\n"
    "                       [--vocab-from DIR | --vocab full|tiny]\n"
    "                       [--dtype float16|float32|int8] [--seed N]\n"
    "                       [--layout converted|transformers]\n"
    "--layers, --d-model, --heads, --mels, --ffn, --audio-ctx and --text-ctx change the chosen\n"
    "--dims preset (custom starts from tiny); the FFN width follows 4 x d-model unless given.\n"
    "--vocab tiny: 350 tokens of the same layout instead of 51,865 (for small fixtures).\n"
    "--layout transformers: the hub checkpoint of the same weights (model.safetensors, float16\n"
    "or float32) instead of the converted folder.\n";

int positive(std::string_view flag, const std::string& value) {
  try {
    size_t used = 0;
    const long n = std::stol(value, &used);
    if (used == value.size() && n > 0 && n < (1L << 20)) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(std::string(flag) + " needs a positive number, got \"" + value +
                              "\"");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace recognizer::test_model;
  try {
    TestModelOptions options;
    std::string out;
    int layers = 0, d_model = 0, heads = 0, mels = 0, ffn = 0, audio_ctx = 0, text_ctx = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (flag == "--help" || flag == "-h") {
        std::cout << kUsage;
        return 0;
      }
      if (i + 1 >= argc) throw std::invalid_argument(std::string(flag) + " needs a value");
      const std::string value = argv[++i];
      if (flag == "--out") {
        out = value;
      } else if (flag == "--dims") {
        if (value == "tiny" || value == "custom") {
          options.dims = tiny_dims();
        } else if (value == "small") {
          options.dims = small_dims();
        } else {
          throw std::invalid_argument("--dims is tiny, small or custom");
        }
      } else if (flag == "--layers") {
        layers = positive(flag, value);
      } else if (flag == "--d-model") {
        d_model = positive(flag, value);
      } else if (flag == "--heads") {
        heads = positive(flag, value);
      } else if (flag == "--mels") {
        mels = positive(flag, value);
      } else if (flag == "--ffn") {
        ffn = positive(flag, value);
      } else if (flag == "--audio-ctx") {
        audio_ctx = positive(flag, value);
      } else if (flag == "--text-ctx") {
        text_ctx = positive(flag, value);
      } else if (flag == "--vocab") {
        if (value != "full" && value != "tiny")
          throw std::invalid_argument("--vocab is full or tiny");
        options.tiny_vocabulary = value == "tiny";
      } else if (flag == "--vocab-from") {
        options.vocab_from = value;
      } else if (flag == "--dtype") {
        if (value == "float16") {
          options.dtype = StorageType::float16;
        } else if (value == "float32") {
          options.dtype = StorageType::float32;
        } else if (value == "int8") {
          options.dtype = StorageType::int8;
        } else {
          throw std::invalid_argument("--dtype is float16, float32 or int8");
        }
      } else if (flag == "--layout") {
        if (value != "converted" && value != "transformers")
          throw std::invalid_argument("--layout is converted or transformers");
        options.layout =
            value == "converted" ? TestModelLayout::converted : TestModelLayout::transformers;
      } else if (flag == "--seed") {
        options.seed = std::stoull(value);
      } else {
        throw std::invalid_argument("unknown option " + std::string(flag));
      }
    }
    if (out.empty()) throw std::invalid_argument("--out is required");
    if (layers) options.dims.layers = layers;
    if (heads) options.dims.heads = heads;
    if (mels) options.dims.n_mels = mels;
    if (d_model) {
      options.dims.d_model = d_model;
      options.dims.ffn_dim = 4 * d_model;
    }
    if (ffn) options.dims.ffn_dim = ffn;
    if (audio_ctx) options.dims.n_audio_ctx = audio_ctx;
    if (text_ctx) options.dims.n_text_ctx = text_ctx;
    write_test_model(out, options);
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "make-test-model: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "make-test-model: " << e.what() << "\n";
    return 1;
  }
}
