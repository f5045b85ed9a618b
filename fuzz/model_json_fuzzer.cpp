// The JSON files of a model folder as outside input: the same bytes are read as config.json, as
// preprocessor_config.json and as tokenizer.json (over a small vocabulary of the real layout).
// A tokenizer that accepts the file must only ever produce ids of its vocabulary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/whisper_config.h"
#include "recognizer/recognizer.h"
#include "scratch_file.h"
#include "tokenizer/tokenizer.h"
#include "tools/make-test-model/test_model.h"

namespace {

void check_tokenizer(std::string_view json) {
  using recognizer::tokenizer::Tokenizer;
  const Tokenizer tokenizer(recognizer::test_model::tiny_vocabulary().tokens, json);
  for (const std::string_view text : {" Привет, мир!", "Hello <|endoftext|> 12:30", "\xD0"}) {
    try {
      const auto ids = tokenizer.encode(text);
      for (const int id : ids)
        if (id < 0 || id >= tokenizer.vocab_size()) std::abort();
      tokenizer.decode(ids);
    } catch (const recognizer::RecognizerError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto config = zt::fuzz::scratch_file("config.json");
  static const auto preprocessor = zt::fuzz::scratch_file("preprocessor_config.json");
  zt::fuzz::write_file(config, data, size);
  zt::fuzz::write_file(preprocessor, data, size);
  try {
    recognizer::model::read_whisper_config(config);
  } catch (const recognizer::RecognizerError&) {
  }
  try {
    recognizer::model::read_preprocessor_config(preprocessor);
  } catch (const recognizer::RecognizerError&) {
  }
  try {
    check_tokenizer(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const recognizer::RecognizerError&) {
  }
  return 0;
}
