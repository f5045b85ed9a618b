#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "model/json_number.h"
#include "model/whisper_config.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/text_rules.h"
#include "transcriber_core/utf8_path.h"

namespace recognizer::tokenizer {
namespace {

using transcriber_core::decode_code_point;
using transcriber_core::DecodedCodePoint;

// How many bytes from `pos`, where the text is not well-formed, one U+FFFD stands for when token
// bytes are decoded the way faster-whisper decodes them (Python's "replace" error handler): the
// longest start of a well-formed sequence there, at least one byte. A start of k bytes is one
// when continuation bytes complete it into a sequence longer than k.
size_t malformed_length(std::string_view bytes, size_t pos) {
  size_t length = 1;
  for (size_t k = 2; k <= 3 && pos + k <= bytes.size(); ++k) {
    char probe[4] = {'\x80', '\x80', '\x80', '\x80'};
    bytes.copy(probe, k, pos);
    const DecodedCodePoint completed = decode_code_point({probe, 4}, 0);
    if (!completed.valid || completed.size <= k) break;
    length = k;
  }
  return length;
}

struct ByteMap {
  std::array<std::string, 256> symbols;
  std::unordered_map<char32_t, uint8_t> bytes;

  ByteMap() {
    // Printable Latin-1 bytes stand for themselves; the rest are moved, in byte order, to the
    // code points from U+0100 on, so every byte is a visible character.
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const char32_t cp = printable ? static_cast<char32_t>(b) : next++;
      transcriber_core::append_code_point(symbols[b], cp);
      bytes.emplace(cp, static_cast<uint8_t>(b));
    }
  }
};

const ByteMap& byte_map() {
  static const ByteMap map;
  return map;
}

// The bytes a vocabulary string stands for. A string holding characters outside the byte alphabet
// is taken as its own UTF-8 bytes.
std::string token_bytes(std::string_view token) {
  const auto& bytes = byte_map().bytes;
  std::string out;
  out.reserve(token.size());
  for (size_t pos = 0; pos < token.size();) {
    const DecodedCodePoint decoded = decode_code_point(token, pos);
    const auto it = decoded.valid ? bytes.find(decoded.code_point) : bytes.end();
    if (it == bytes.end()) return std::string(token);
    out.push_back(static_cast<char>(it->second));
    pos += decoded.size;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

enum class CharClass { kLetter, kNumber, kSpace, kOther };

CharClass classify(char32_t cp) {
  if (is_white_space(cp)) return CharClass::kSpace;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return CharClass::kLetter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::kNumber;
    default:
      return CharClass::kOther;
  }
}

struct CodePoints {
  std::vector<char32_t> cps;
  std::vector<size_t> offsets;  // byte offset of each code point, plus the end
};

CodePoints decode_strict(std::string_view text) {
  CodePoints result;
  result.cps.reserve(text.size());
  result.offsets.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    const DecodedCodePoint decoded = decode_code_point(text, pos);
    if (!decoded.valid)
      throw RecognizerError("Текст не является корректным UTF-8 (байт " + std::to_string(pos) +
                            ").");
    result.cps.push_back(decoded.code_point);
    result.offsets.push_back(pos);
    pos += decoded.size;
  }
  result.offsets.push_back(text.size());
  return result;
}

// The pre-tokenizer's split of byte-level BPE: contractions, an optional space followed by a run
// of letters, of digits or of other symbols, and whitespace runs that leave their last space to
// the word after them. Returns [begin, end) code point ranges.
std::vector<std::pair<size_t, size_t>> split_pieces(const std::vector<char32_t>& cps) {
  std::vector<std::pair<size_t, size_t>> pieces;
  const size_t n = cps.size();
  std::vector<CharClass> classes(n);
  for (size_t i = 0; i < n; ++i) classes[i] = classify(cps[i]);

  size_t i = 0;
  while (i < n) {
    if (cps[i] == U'\'' && i + 1 < n) {
      const char32_t a = cps[i + 1];
      const char32_t b = i + 2 < n ? cps[i + 2] : 0;
      size_t length = 0;
      if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l'))
        length = 3;
      else if (a == U's' || a == U't' || a == U'm' || a == U'd')
        length = 2;
      if (length != 0) {
        pieces.emplace_back(i, i + length);
        i += length;
        continue;
      }
    }
    const size_t start = (cps[i] == U' ' && i + 1 < n) ? i + 1 : i;
    if (classes[start] != CharClass::kSpace) {
      const CharClass cls = classes[start];
      size_t end = start;
      while (end < n && classes[end] == cls) ++end;
      pieces.emplace_back(i, end);
      i = end;
      continue;
    }
    size_t end = i;
    while (end < n && classes[end] == CharClass::kSpace) ++end;
    // Keep the last whitespace character for the word that follows, unless the run is a single
    // character or reaches the end of the text.
    if (end < n && end - i > 1) --end;
    pieces.emplace_back(i, end);
    i = end;
  }
  return pieces;
}

uint64_t pair_key(int left, int right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw RecognizerError("Не удалось прочитать файл токенизатора «" +
                          transcriber_core::path_to_utf8(file) + "».");
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::string> language_of_token(const std::string& token) {
  if (token.size() < 5 || token.size() > 8 || !token.starts_with("<|") || !token.ends_with("|>"))
    return std::nullopt;
  std::string code = token.substr(2, token.size() - 4);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  return code;
}

}  // namespace

const std::string& byte_to_symbol(uint8_t byte) {
  return byte_map().symbols[byte];
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const DecodedCodePoint decoded = decode_code_point(bytes, pos);
    if (decoded.valid) {
      out.append(bytes.substr(pos, decoded.size));
      pos += decoded.size;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += malformed_length(bytes, pos);
    }
  }
  return out;
}

Tokenizer Tokenizer::from_folder(const std::filesystem::path& folder) {
  return Tokenizer(model::read_vocabulary(folder), read_file(folder / "tokenizer.json"));
}

Tokenizer::Tokenizer(std::vector<std::string> vocabulary, std::string_view tokenizer_json)
    : vocabulary_(std::move(vocabulary)) {
  if (vocabulary_.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw RecognizerError("Словарь модели слишком велик.");
  vocabulary_ids_.reserve(vocabulary_.size());
  for (size_t id = 0; id < vocabulary_.size(); ++id)
    vocabulary_ids_.emplace(vocabulary_[id], static_cast<int>(id));

  eot_ = required_id("<|endoftext|>");
  sot_ = required_id("<|startoftranscript|>");
  transcribe_ = required_id("<|transcribe|>");
  translate_ = required_id("<|translate|>");
  sot_lm_ = required_id("<|startoflm|>");
  sot_prev_ = required_id("<|startofprev|>");
  no_timestamps_ = required_id("<|notimestamps|>");
  if (auto id = token_id("<|nospeech|>"))
    no_speech_ = *id;
  else
    no_speech_ = required_id("<|nocaptions|>");
  multilingual_ = vocabulary_ids_.contains("");

  first_language_id_ = sot_ + 1;
  for (int id = first_language_id_; id < vocab_size(); ++id) {
    auto code = language_of_token(vocabulary_[static_cast<size_t>(id)]);
    if (!code || id == translate_ || id == transcribe_) break;
    language_codes_.push_back(std::move(*code));
  }

  nlohmann::json json;
  try {
    json = nlohmann::json::parse(tokenizer_json);
    const auto& model = json.at("model");
    if (model.contains("type") && model.at("type") != "BPE")
      throw RecognizerError("он описывает не модель BPE");
    // Ids index the network's vocabulary: anything outside it is refused here, not used later.
    for (const auto& [text, id] : model.at("vocab").items())
      bpe_ids_.emplace(text, static_cast<int>(model::json_integer(id, 0, vocab_size() - 1,
                                                                  "id токена «" + text + "»")));
    int rank = 0;
    for (const auto& merge : model.at("merges")) {
      std::string left, right;
      if (merge.is_array()) {
        left = merge.at(0).get<std::string>();
        right = merge.at(1).get<std::string>();
      } else {
        const std::string text = merge.get<std::string>();
        const size_t space = text.find(' ');
        if (space == std::string::npos) throw RecognizerError("у правила слияния нет двух частей");
        left = text.substr(0, space);
        right = text.substr(space + 1);
      }
      const auto l = bpe_ids_.find(left), r = bpe_ids_.find(right), m = bpe_ids_.find(left + right);
      if (l == bpe_ids_.end() || r == bpe_ids_.end() || m == bpe_ids_.end())
        throw RecognizerError("правило слияния «" + left + " " + right +
                              "» ссылается на неизвестные токены");
      merges_.try_emplace(pair_key(l->second, r->second), Merge{rank, m->second});
      ++rank;
    }
  } catch (const nlohmann::json::exception& e) {
    throw RecognizerError(std::string("Файл tokenizer.json повреждён: ") + e.what());
  } catch (const RecognizerError& e) {
    throw RecognizerError(std::string("Файл tokenizer.json не подходит: ") + e.what());
  }
  for (int b = 0; b < 256; ++b) {
    const auto it = bpe_ids_.find(byte_to_symbol(static_cast<uint8_t>(b)));
    byte_ids_[b] = it == bpe_ids_.end() ? -1 : it->second;
  }
  non_speech_tokens_ = compute_non_speech_tokens();
}

int Tokenizer::required_id(std::string_view token) const {
  if (auto id = token_id(token)) return *id;
  throw RecognizerError("В словаре модели нет токена " + std::string(token) + ".");
}

std::optional<int> Tokenizer::token_id(std::string_view token) const {
  const auto it = vocabulary_ids_.find(std::string(token));
  if (it == vocabulary_ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> Tokenizer::language_token(std::string_view code) const {
  const auto it = std::find(language_codes_.begin(), language_codes_.end(), code);
  if (it == language_codes_.end()) return std::nullopt;
  return first_language_id_ + static_cast<int>(it - language_codes_.begin());
}

std::optional<std::string> Tokenizer::language_code(int id) const {
  const int index = id - first_language_id_;
  if (index < 0 || index >= static_cast<int>(language_codes_.size())) return std::nullopt;
  return language_codes_[static_cast<size_t>(index)];
}

std::vector<int> Tokenizer::sot_sequence(std::string_view language, std::string_view task) const {
  std::vector<int> sequence{sot_};
  if (!multilingual_) return sequence;
  const auto language_id = language_token(language);
  if (!language_id) throw RecognizerError("Модель не знает язык «" + std::string(language) + "».");
  sequence.push_back(*language_id);
  if (task == "transcribe")
    sequence.push_back(transcribe_);
  else if (task == "translate")
    sequence.push_back(translate_);
  else
    throw RecognizerError("Неизвестная задача «" + std::string(task) + "».");
  return sequence;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string bytes;
  for (const int id : ids) {
    if (id < 0 || id >= eot_ || id >= vocab_size()) continue;
    bytes += token_bytes(vocabulary_[static_cast<size_t>(id)]);
  }
  return utf8_lossy(bytes);
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  const CodePoints cps = decode_strict(text);
  std::vector<int> ids;
  for (const auto& [begin, end] : split_pieces(cps.cps))
    encode_piece(text.substr(cps.offsets[begin], cps.offsets[end] - cps.offsets[begin]), ids);
  return ids;
}

void Tokenizer::encode_piece(std::string_view piece, std::vector<int>& out) const {
  std::vector<int> symbols;
  symbols.reserve(piece.size());
  for (const char c : piece) {
    const int id = byte_ids_[static_cast<uint8_t>(c)];
    if (id < 0) throw RecognizerError("В tokenizer.json нет токена для одного из байтов текста.");
    symbols.push_back(id);
  }
  // Repeatedly merge the adjacent pair of best rank (leftmost on a tie) until none merges.
  while (symbols.size() > 1) {
    int best_rank = std::numeric_limits<int>::max();
    size_t best_at = 0;
    int best_merged = -1;
    for (size_t k = 0; k + 1 < symbols.size(); ++k) {
      const auto it = merges_.find(pair_key(symbols[k], symbols[k + 1]));
      if (it != merges_.end() && it->second.rank < best_rank) {
        best_rank = it->second.rank;
        best_at = k;
        best_merged = it->second.merged;
      }
    }
    if (best_merged < 0) break;
    symbols[best_at] = best_merged;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  out.insert(out.end(), symbols.begin(), symbols.end());
}

std::vector<int> Tokenizer::compute_non_speech_tokens() const {
  std::vector<std::string> symbols;
  const std::string singles = "\"#()*+/:;<=>@[\\]^_`{|}~";
  for (const char c : singles) symbols.emplace_back(1, c);
  for (const char* s :
       {"「", "」",  "『", "』", "<<",  ">>",  "<<<", ">>>", "--", "---", "-(", "-[",
        "('", "(\"", "((", "))", "(((", ")))", "[[",  "]]",  "{{", "}}",  "♪♪", "♪♪♪"})
    symbols.emplace_back(s);
  const std::vector<std::string> miscellaneous{"♩", "♪", "♫", "♬", "♭", "♮", "♯"};

  std::vector<int> result;
  for (const char* s : {" -", " '"}) {
    const auto ids = encode(s);
    if (!ids.empty()) result.push_back(ids.front());
  }
  const auto add = [&](const std::string& symbol, bool always_first) {
    for (const auto& text : {symbol, " " + symbol}) {
      const auto ids = encode(text);
      if (ids.size() == 1 || (always_first && !ids.empty())) result.push_back(ids.front());
    }
  };
  for (const auto& symbol : symbols) add(symbol, false);
  for (const auto& symbol : miscellaneous) add(symbol, true);
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::vector<int> Tokenizer::suppressed_tokens(std::span<const int> suppress_tokens) const {
  std::vector<int> result;
  const bool with_non_speech =
      std::find(suppress_tokens.begin(), suppress_tokens.end(), -1) != suppress_tokens.end();
  for (const int id : suppress_tokens)
    if (id >= 0) result.push_back(id);
  if (with_non_speech)
    result.insert(result.end(), non_speech_tokens_.begin(), non_speech_tokens_.end());
  result.insert(result.end(), {transcribe_, translate_, sot_, sot_prev_, sot_lm_, no_speech_});
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

}  // namespace recognizer::tokenizer
