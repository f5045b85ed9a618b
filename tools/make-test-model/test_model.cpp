#include "tools/make-test-model/test_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "model/half.h"
#include "model/model_file.h"
#include "model/quantize.h"
#include "model/safetensors.h"
#include "model/whisper_config.h"
#include "recognizer/recognizer.h"
#include "transcriber_core/text_rules.h"

namespace recognizer::test_model {

namespace {

using model::DType;

constexpr int kMerges = 50000;
constexpr int kEndOfText = 50257;
constexpr int kNoCaptions = 50362;
// The tiny vocabulary: the Cyrillic letters and a few frequent pairs, two languages, three
// timestamps.
constexpr size_t kTinyMerges = 80;
constexpr const char* kTinyLanguages[] = {"en", "ru"};
constexpr int kTinyTimestamps = 3;

const char* const kLanguages[] = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// Text the synthetic merges are learned from, so that ordinary Russian and English words become
// a few tokens each, as with a real vocabulary.
constexpr std::string_view kCorpus =
    "Привет, мир! Это проверка распознавания речи. Сегодня хорошая погода, и мы идём гулять в "
    "парк. Съешь же ещё этих мягких французских булок, да выпей чаю. Он сказал, что она не "
    "знает, как это было. Когда мы были в городе, они говорили о том, что всё будет хорошо. "
    "Это очень важно для нас и для них. Мы можем сделать это вместе. Время, человек, жизнь, "
    "день, рука, работа, слово, место, вопрос, дело, сторона, страна, мир, случай, голова, "
    "ребёнок, сила, конец, вид, система, часть, город, отношение, женщина, деньги, земля. "
    "Hello, world! This is a speech recognition test. The quick brown fox jumps over the lazy "
    "dog. The people of the world have the right to know what they are doing and when they "
    "will be there. It is not that we were not interested in this, but that there was no time "
    "for it. He said that she would come with them to the house and that they should have "
    "been here before. We are going to see what happens with the new system and how it works.";

std::string utf8(uint32_t cp) {
  std::string s;
  transcriber_core::append_code_point(s, cp);
  return s;
}

// The byte symbols in id order: the printable bytes keep their own code point and come first,
// the other 68 follow (this is why id 220 is "Ġ").
std::vector<std::string> byte_symbols_in_id_order() {
  std::vector<std::string> printable;
  std::vector<std::string> others;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool keeps = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    (keeps ? printable : others).push_back(byte_symbols()[b]);
  }
  printable.insert(printable.end(), others.begin(), others.end());
  return printable;
}

// Symbols of one byte-level word.
std::vector<std::string> symbols_of(std::string_view text) {
  std::vector<std::string> out;
  for (const char byte : text) out.push_back(byte_symbols()[static_cast<unsigned char>(byte)]);
  return out;
}

using Pieces = std::vector<std::pair<std::vector<std::string>, int>>;

void apply_merge(Pieces& pieces, const std::string& a, const std::string& b) {
  for (auto& [symbols, count] : pieces) {
    std::vector<std::string> joined;
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == a && symbols[i + 1] == b) {
        joined.push_back(a + b);
        ++i;
      } else {
        joined.push_back(symbols[i]);
      }
    }
    symbols = std::move(joined);
  }
}

// Learns merges on the corpus: every Cyrillic letter first (two bytes each), then repeatedly the
// most frequent adjacent pair (ties broken by the pair's text, for a stable result).
void learn_corpus_merges(std::vector<std::pair<std::string, std::string>>& merges,
                         std::unordered_set<std::string>& known) {
  // Pre-tokenize like the byte-level splitter does for plain words: a leading space sticks to the
  // word that follows, punctuation stands alone.
  std::map<std::string, int> words;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) ++words[current];
    current.clear();
  };
  for (const char ch : kCorpus) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      flush();
      current = " ";
    } else if (c >= 0x80 || std::isalnum(c)) {
      current += ch;
    } else {
      flush();
      current = std::string(1, ch);
      flush();
    }
  }
  flush();
  Pieces pieces;
  for (const auto& [word, count] : words) pieces.emplace_back(symbols_of(word), count);

  const auto add = [&](const std::string& a, const std::string& b) {
    if (!known.insert(a + b).second) return;
    merges.emplace_back(a, b);
    apply_merge(pieces, a, b);
  };
  for (const uint32_t cp : {0x401u, 0x451u}) {
    const auto s = symbols_of(utf8(cp));
    add(s[0], s[1]);
  }
  for (uint32_t cp = 0x410; cp <= 0x44F; ++cp) {
    const auto s = symbols_of(utf8(cp));
    add(s[0], s[1]);
  }
  while (true) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& [symbols, count] : pieces) {
      for (size_t i = 0; i + 1 < symbols.size(); ++i) counts[{symbols[i], symbols[i + 1]}] += count;
    }
    std::pair<std::string, std::string> best;
    int best_count = 1;
    for (const auto& [pair, count] : counts) {
      if (count > best_count && !known.count(pair.first + pair.second)) {
        best = pair;
        best_count = count;
      }
    }
    if (best_count < 2) break;
    add(best.first, best.second);
  }
}

std::vector<std::string> special_tokens(std::span<const char* const> languages, int timestamps) {
  std::vector<std::string> t = {"<|endoftext|>", "<|startoftranscript|>"};
  for (const char* language : languages) t.push_back(std::string("<|") + language + "|>");
  for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                        "<|nocaptions|>", "<|notimestamps|>"}) {
    t.emplace_back(s);
  }
  for (int i = 0; i < timestamps; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
    t.emplace_back(text);
  }
  return t;
}

// `merges` merges: those learned on the corpus first, then two-symbol tokens in a fixed order.
SyntheticVocabulary build_vocabulary(size_t merges, std::span<const char* const> languages,
                                     int timestamps) {
  SyntheticVocabulary v;
  const std::vector<std::string> base = byte_symbols_in_id_order();
  std::unordered_set<std::string> known(base.begin(), base.end());
  learn_corpus_merges(v.merges, known);
  if (v.merges.size() > merges) v.merges.resize(merges);
  for (size_t i = 0; i < base.size() && v.merges.size() < merges; ++i) {
    for (size_t j = 0; j < base.size() && v.merges.size() < merges; ++j) {
      if (known.insert(base[i] + base[j]).second) v.merges.emplace_back(base[i], base[j]);
    }
  }
  v.tokens = base;
  for (const auto& [a, b] : v.merges) v.tokens.push_back(a + b);
  v.tokens.emplace_back();  // id 50256 in the full vocabulary
  v.text_tokens = v.tokens.size();
  for (auto& s : special_tokens(languages, timestamps)) v.tokens.push_back(std::move(s));
  return v;
}

}  // namespace

const std::vector<std::string>& byte_symbols() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      t[b] = utf8(printable ? b : next++);
    }
    return t;
  }();
  return table;
}

std::string to_byte_level(std::string_view text) {
  std::string out;
  for (const char byte : text) out += byte_symbols()[static_cast<unsigned char>(byte)];
  return out;
}

std::vector<std::string> special_tokens() {
  return special_tokens(kLanguages, 1501);
}

const SyntheticVocabulary& synthetic_vocabulary() {
  static const SyntheticVocabulary vocabulary = build_vocabulary(kMerges, kLanguages, 1501);
  return vocabulary;
}

const SyntheticVocabulary& tiny_vocabulary() {
  static const SyntheticVocabulary vocabulary =
      build_vocabulary(kTinyMerges, kTinyLanguages, kTinyTimestamps);
  return vocabulary;
}

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw RecognizerError("Cannot write " + path.string());
}

}  // namespace

void write_vocabulary_txt(const std::filesystem::path& path,
                          const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) text += token + "\n";
  write_text(path, text);
}

void write_tokenizer_json(const std::filesystem::path& path, const std::vector<std::string>& tokens,
                          size_t text_tokens,
                          const std::vector<std::pair<std::string, std::string>>& merges) {
  using nlohmann::ordered_json;
  ordered_json added = ordered_json::array();
  for (size_t id = text_tokens; id < tokens.size(); ++id) {
    added.push_back({{"id", id},
                     {"content", tokens[id]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  // Filled through the underlying list: keyed insertion into an ordered object searches it
  // linearly, which is quadratic over 50,000 tokens.
  ordered_json vocab = ordered_json::object();
  auto& entries = vocab.get_ref<ordered_json::object_t&>();
  std::unordered_set<std::string_view> seen;
  for (size_t id = 0; id < text_tokens && id < tokens.size(); ++id) {
    if (seen.insert(tokens[id]).second) entries.emplace_back(tokens[id], id);
  }
  ordered_json merge_list = ordered_json::array();
  for (const auto& [a, b] : merges) merge_list.push_back(a + " " + b);
  const auto byte_level = [](bool prefix, bool trim) {
    return ordered_json{{"type", "ByteLevel"},
                        {"add_prefix_space", prefix},
                        {"trim_offsets", trim},
                        {"use_regex", true}};
  };
  ordered_json json = {{"version", "1.0"},
                       {"truncation", nullptr},
                       {"padding", nullptr},
                       {"added_tokens", added},
                       {"normalizer", nullptr},
                       {"pre_tokenizer", byte_level(false, true)},
                       {"post_processor", byte_level(true, false)},
                       {"decoder", byte_level(true, true)},
                       {"model",
                        {{"type", "BPE"},
                         {"dropout", nullptr},
                         {"unk_token", nullptr},
                         {"continuing_subword_prefix", ""},
                         {"end_of_word_suffix", ""},
                         {"fuse_unk", false},
                         {"byte_fallback", false},
                         {"vocab", vocab},
                         {"merges", merge_list}}}};
  write_text(path, json.dump());
}

TestModelDims tiny_dims() {
  return {};
}

TestModelDims small_dims() {
  TestModelDims d;
  d.d_model = 768;
  d.heads = 12;
  d.layers = 12;
  d.ffn_dim = 3072;
  return d;
}

namespace {

// splitmix64: tiny, portable and good enough to seed per-variable streams.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t name_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Normal deviates from a counter-based stream (the same values on every platform, unlike
// std::normal_distribution).
class Normal {
 public:
  explicit Normal(uint64_t seed) : state_(seed) {}
  float next() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double u1 = (static_cast<double>(mix(state_++) >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(mix(state_++) >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = static_cast<float>(r * std::sin(2.0 * std::numbers::pi * u2));
    has_spare_ = true;
    return static_cast<float>(r * std::cos(2.0 * std::numbers::pi * u2));
  }

 private:
  uint64_t state_;
  float spare_ = 0.0f;
  bool has_spare_ = false;
};

enum class Kind { linear, bias, gamma, beta, conv, embedding, text_positions, audio_positions };

struct Planned {
  std::string name;
  std::vector<int64_t> shape;
  Kind kind = Kind::bias;
  // Rows [zero_begin, zero_end) are zero (the key part of fused biases).
  int64_t zero_begin = 0;
  int64_t zero_end = 0;
  int64_t scalar = 0;
  DType scalar_type = DType::int8;
  bool is_scalar = false;
};

std::vector<float> unit_vector(uint64_t seed, int64_t d) {
  Normal normal(seed);
  std::vector<float> u(static_cast<size_t>(d));
  double norm = 0.0;
  for (float& x : u) {
    x = normal.next();
    norm += double{x} * x;
  }
  for (float& x : u) x = static_cast<float>(x / std::sqrt(norm));
  return u;
}

std::vector<float> generate(const Planned& p, const TestModelDims& dims, uint64_t seed) {
  int64_t n = 1;
  for (const int64_t d : p.shape) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  Normal normal(mix(seed ^ name_hash(p.name)));
  const int64_t d = dims.d_model;
  const auto fill = [&](float mean, float std) {
    for (float& x : v) x = mean + std * normal.next();
  };
  switch (p.kind) {
    case Kind::linear:
      fill(0.0f, 1.0f / std::sqrt(static_cast<float>(p.shape[1])));
      break;
    case Kind::bias:
      fill(0.0f, 0.02f);
      break;
    case Kind::gamma:
      fill(1.0f, 0.05f);
      break;
    case Kind::beta:
      fill(0.0f, 0.02f);
      break;
    case Kind::conv:
      fill(0.0f, 1.0f / std::sqrt(static_cast<float>(p.shape[1] * p.shape[2])));
      break;
    case Kind::embedding: {
      fill(0.0f, 2.0f / std::sqrt(static_cast<float>(d)));
      // Nudges that make random decoding end and give a plausible no-speech probability: the
      // end-of-text row follows a direction the later positions drift to, the no-captions row one
      // that position 0 carries.
      const auto u = unit_vector(mix(seed ^ 0x75), d);
      const auto w = unit_vector(mix(seed ^ 0x76), d);
      for (int64_t i = 0; i < d; ++i) {
        if (kEndOfText < p.shape[0]) v[kEndOfText * d + i] += 1.5f * u[i];
        if (kNoCaptions < p.shape[0]) v[kNoCaptions * d + i] += 3.0f * w[i];
      }
      break;
    }
    case Kind::text_positions: {
      fill(0.0f, 8.0f / std::sqrt(static_cast<float>(d)));
      const auto u = unit_vector(mix(seed ^ 0x75), d);
      const auto w = unit_vector(mix(seed ^ 0x76), d);
      const int64_t rows = p.shape[0];
      for (int64_t r = 0; r < rows; ++r) {
        const float weight =
            rows > 1 ? 32.0f * static_cast<float>(r) / static_cast<float>(rows - 1) : 0.0f;
        for (int64_t i = 0; i < d; ++i)
          v[r * d + i] += weight * u[i] + (r == 0 ? 8.0f * w[i] : 0.0f);
      }
      break;
    }
    case Kind::audio_positions: {
      // Whisper's fixed sinusoids: sin of every timescale, then cos.
      const int64_t half = d / 2;
      const double increment =
          std::log(10000.0) / static_cast<double>(std::max<int64_t>(half - 1, 1));
      for (int64_t t = 0; t < p.shape[0]; ++t) {
        for (int64_t i = 0; i < half; ++i) {
          const double angle =
              static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
          v[t * d + i] = static_cast<float>(std::sin(angle));
          v[t * d + half + i] = static_cast<float>(std::cos(angle));
        }
      }
      break;
    }
  }
  if (p.zero_end > p.zero_begin) {
    std::fill(v.begin() + p.zero_begin, v.begin() + p.zero_end, 0.0f);
  }
  return v;
}

std::vector<Planned> plan(const TestModelDims& dims, int64_t vocab) {
  const int64_t d = dims.d_model;
  const int64_t f = dims.ffn_dim;
  std::vector<Planned> out;
  const auto scalar = [&](const std::string& name, int64_t value, DType type) {
    Planned p;
    p.name = name;
    p.is_scalar = true;
    p.scalar = value;
    p.scalar_type = type;
    out.push_back(p);
  };
  const auto tensor = [&](const std::string& name, std::vector<int64_t> shape, Kind kind,
                          int64_t zero_begin = 0, int64_t zero_end = 0) {
    out.push_back({name, std::move(shape), kind, zero_begin, zero_end});
  };
  const auto norm = [&](const std::string& prefix) {
    tensor(prefix + "/gamma", {d}, Kind::gamma);
    tensor(prefix + "/beta", {d}, Kind::beta);
  };
  const auto linear = [&](const std::string& prefix, int64_t rows, int64_t cols,
                          int64_t zero_begin = 0, int64_t zero_end = 0) {
    tensor(prefix + "/weight", {rows, cols}, Kind::linear);
    tensor(prefix + "/bias", {rows}, Kind::bias, zero_begin, zero_end);
  };
  const auto self_attention = [&](const std::string& prefix) {
    norm(prefix + "/layer_norm");
    linear(prefix + "/linear_0", 3 * d, d, d, 2 * d);
    linear(prefix + "/linear_1", d, d);
  };
  const auto ffn = [&](const std::string& prefix) {
    norm(prefix + "/layer_norm");
    linear(prefix + "/linear_0", f, d);
    linear(prefix + "/linear_1", d, f);
  };

  scalar("decoder/activation", 3, DType::int8);
  scalar("decoder/alibi", 0, DType::int8);
  scalar("decoder/alibi_use_positive_positions", 0, DType::int8);
  scalar("decoder/alignment_heads", 1, DType::int16);
  scalar("decoder/alignment_layer", -1, DType::int16);
  tensor("decoder/embeddings/weight", {vocab, d}, Kind::embedding);
  for (int i = 0; i < dims.layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    norm(p + "/attention/layer_norm");
    linear(p + "/attention/linear_0", d, d);
    linear(p + "/attention/linear_1", 2 * d, d, 0, d);
    linear(p + "/attention/linear_2", d, d);
    ffn(p + "/ffn");
    self_attention(p + "/self_attention");
  }
  norm("decoder/layer_norm");
  scalar("decoder/num_heads", dims.heads, DType::int16);
  tensor("decoder/position_encodings/encodings", {dims.n_text_ctx, d}, Kind::text_positions);
  scalar("decoder/pre_norm", 1, DType::int8);
  scalar("decoder/scale_alibi", 0, DType::int8);
  scalar("decoder/scale_embeddings", 0, DType::int8);
  scalar("decoder/start_from_zero_embedding", 0, DType::int8);
  tensor("encoder/conv1/bias", {d}, Kind::bias);
  tensor("encoder/conv1/weight", {d, dims.n_mels, 3}, Kind::conv);
  tensor("encoder/conv2/bias", {d}, Kind::bias);
  tensor("encoder/conv2/weight", {d, d, 3}, Kind::conv);
  for (int i = 0; i < dims.layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    ffn(p + "/ffn");
    self_attention(p + "/self_attention");
  }
  norm("encoder/layer_norm");
  scalar("encoder/num_heads", dims.heads, DType::int16);
  tensor("encoder/position_encodings/encodings", {dims.n_audio_ctx, d}, Kind::audio_positions);
  return out;
}

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

void write_model_bin(const std::filesystem::path& path, const TestModelDims& dims, int64_t vocab,
                     StorageType storage, uint64_t seed) {
  std::vector<Planned> planned = plan(dims, vocab);
  const auto quantized = [&](const Planned& p) {
    return storage == StorageType::int8 && (p.kind == Kind::linear || p.kind == Kind::embedding);
  };
  std::vector<std::pair<std::string, const Planned*>> entries;
  for (const auto& p : planned) {
    entries.emplace_back(p.name, &p);
    if (quantized(p)) entries.emplace_back(p.name + "_scale", &p);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  model::ModelFileWriter writer(path, "WhisperSpec", 3, static_cast<uint32_t>(entries.size()));
  std::vector<int8_t> q;
  std::vector<float> scales;
  std::vector<uint16_t> halves;
  for (const auto& [name, p] : entries) {
    if (p->is_scalar) {
      if (p->scalar_type == DType::int16) {
        const int16_t value = static_cast<int16_t>(p->scalar);
        writer.add(name, {}, DType::int16, std::as_bytes(std::span(&value, 1)));
      } else {
        const int8_t value = static_cast<int8_t>(p->scalar);
        writer.add(name, {}, DType::int8, std::as_bytes(std::span(&value, 1)));
      }
      continue;
    }
    if (name != p->name) {  // a scale: written right after its weight, which filled `scales`
      writer.add(name, std::vector<int64_t>{p->shape[0]}, DType::float32, bytes_of(scales));
      continue;
    }
    const std::vector<float> values = generate(*p, dims, seed);
    if (quantized(*p)) {
      const size_t rows = static_cast<size_t>(p->shape[0]);
      const size_t cols = values.size() / rows;
      q.resize(values.size());
      scales.resize(rows);
      for (size_t r = 0; r < rows; ++r) {
        scales[r] = model::quantize_row_s8(std::span(values).subspan(r * cols, cols),
                                           std::span(q).subspan(r * cols, cols));
      }
      writer.add(name, p->shape, DType::int8, bytes_of(q));
    } else if (storage == StorageType::float16) {
      halves.resize(values.size());
      for (size_t i = 0; i < values.size(); ++i) halves[i] = model::float_to_half(values[i]);
      writer.add(name, p->shape, DType::float16, bytes_of(halves));
    } else {
      writer.add(name, p->shape, DType::float32, bytes_of(values));
    }
  }
  writer.finish({{"decoder/projection/weight", "decoder/embeddings/weight"}});
}

// Where each converted variable goes in a hub checkpoint: the fused q‖k‖v and k‖v rows split
// back into the separate projections (the zero key bias dropped), layer norms as weight/bias.
struct HubPiece {
  std::string name;
  int64_t row_begin = 0;  // rows [row_begin, row_end) of the converted variable; end 0: all
  int64_t row_end = 0;
};

std::vector<HubPiece> hub_pieces(const std::string& name, int64_t d) {
  static const std::pair<const char*, const char*> kRenames[] = {
      {"encoder/conv1/", "model.encoder.conv1."},
      {"encoder/conv2/", "model.encoder.conv2."},
      {"encoder/position_encodings/encodings", "model.encoder.embed_positions.weight"},
      {"decoder/position_encodings/encodings", "model.decoder.embed_positions.weight"},
      {"decoder/embeddings/weight", "model.decoder.embed_tokens.weight"},
      {"encoder/layer_norm/", "model.encoder.layer_norm."},
      {"decoder/layer_norm/", "model.decoder.layer_norm."},
      {"/self_attention/layer_norm/", ".self_attn_layer_norm."},
      {"/attention/layer_norm/", ".encoder_attn_layer_norm."},
      {"/ffn/layer_norm/", ".final_layer_norm."},
      {"/ffn/linear_0/", ".fc1."},
      {"/ffn/linear_1/", ".fc2."},
      {"/self_attention/linear_1/", ".self_attn.out_proj."},
      {"/attention/linear_0/", ".encoder_attn.q_proj."},
      {"/attention/linear_2/", ".encoder_attn.out_proj."},
      {"encoder/layer_", "model.encoder.layers."},
      {"decoder/layer_", "model.decoder.layers."},
      {"gamma", "weight"},
      {"beta", "bias"},
  };
  std::string hub = name;
  const auto replace = [&](std::string_view from, std::string_view to) {
    const size_t at = hub.find(from);
    if (at == std::string::npos) return false;
    hub.replace(at, from.size(), to);
    return true;
  };
  const bool bias = name.ends_with("/bias");
  const std::string leaf = bias ? "bias" : "weight";
  if (replace("/self_attention/linear_0/" + leaf, ".self_attn.")) {
    replace("encoder/layer_", "model.encoder.layers.") ||
        replace("decoder/layer_", "model.decoder.layers.");
    std::vector<HubPiece> pieces = {{hub + "q_proj." + leaf, 0, d}};
    if (!bias) pieces.push_back({hub + "k_proj." + leaf, d, 2 * d});
    pieces.push_back({hub + "v_proj." + leaf, 2 * d, 3 * d});
    return pieces;
  }
  if (replace("/attention/linear_1/" + leaf, ".encoder_attn.")) {
    replace("decoder/layer_", "model.decoder.layers.");
    std::vector<HubPiece> pieces;
    if (!bias) pieces.push_back({hub + "k_proj." + leaf, 0, d});
    pieces.push_back({hub + "v_proj." + leaf, d, 2 * d});
    return pieces;
  }
  for (const auto& [from, to] : kRenames) replace(from, to);
  return {{hub}};
}

void write_safetensors_checkpoint(const std::filesystem::path& path, const TestModelDims& dims,
                                  int64_t vocab, StorageType storage, uint64_t seed) {
  if (storage == StorageType::int8)
    throw RecognizerError("A hub checkpoint holds float16 or float32 weights, not int8");
  std::vector<model::VariableData> tensors;
  for (const Planned& p : plan(dims, vocab)) {
    if (p.is_scalar) continue;  // the checkpoint's config.json says these
    const std::vector<float> values = generate(p, dims, seed);
    const int64_t row = p.shape.size() > 1 ? values.size() / p.shape[0] : 1;
    for (const HubPiece& piece : hub_pieces(p.name, dims.d_model)) {
      const int64_t begin = piece.row_end ? piece.row_begin : 0;
      const int64_t end = piece.row_end ? piece.row_end : p.shape[0];
      model::VariableData t{piece.name, p.shape, DType::float32, {}};
      t.shape[0] = end - begin;
      const std::span<const float> part = std::span(values).subspan(
          static_cast<size_t>(begin * row), static_cast<size_t>((end - begin) * row));
      if (storage == StorageType::float16) {
        std::vector<uint16_t> halves(part.size());
        for (size_t i = 0; i < part.size(); ++i) halves[i] = model::float_to_half(part[i]);
        t.dtype = DType::float16;
        t.data.assign(bytes_of(halves).begin(), bytes_of(halves).end());
      } else {
        t.data.assign(std::as_bytes(part).begin(), std::as_bytes(part).end());
      }
      tensors.push_back(std::move(t));
    }
  }
  model::write_safetensors(path, tensors, {{"format", "pt"}});
}

// Ids of the symbols speech transcripts should not contain, as far as this vocabulary holds
// them as single tokens.
std::vector<int> non_speech_ids(const std::vector<std::string>& tokens, size_t text_tokens) {
  std::unordered_map<std::string, int> ids;
  for (size_t i = 0; i < std::min(tokens.size(), text_tokens); ++i) {
    ids.emplace(tokens[i], static_cast<int>(i));
  }
  std::set<int> out;
  const char* const symbols[] = {
      "\"", "#",   "(",   ")",  "*",   "+",  "/",  ":",  ";",   "<",  "=",  ">",   "@",   "[",
      "\\", "]",   "^",   "_",  "`",   "{",  "|",  "}",  "~",   "「", "」", "『",  "』",  "<<",
      ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[",
      "]]", "{{",  "}}",  "♪♪", "♪♪♪", "♩",  "♪",  "♫",  "♬",   "♭",  "♮",  "♯",   " -",  " '"};
  for (const std::string_view symbol : symbols) {
    std::string spaced(1, ' ');
    spaced.append(symbol);
    for (const std::string_view text : {symbol, std::string_view(spaced)}) {
      const auto it = ids.find(to_byte_level(text));
      if (it != ids.end()) out.insert(it->second);
    }
  }
  return {out.begin(), out.end()};
}

// The converted config.json's keys, which a hub checkpoint spreads over its two files.
nlohmann::json decoding_config(const TestModelOptions& options,
                               const std::vector<std::string>& tokens, size_t text_tokens,
                               const std::optional<std::filesystem::path>& source_config) {
  const TestModelDims& dims = options.dims;
  nlohmann::json json;
  nlohmann::json heads = nlohmann::json::array();
  const TestModelDims small = small_dims();
  if (dims.d_model == small.d_model && dims.heads == small.heads && dims.layers == small.layers) {
    // The real "small" model's alignment heads.
    heads = {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}};
  } else {
    // The converter's default: every head of the last half of the decoder layers.
    for (int layer = dims.layers / 2; layer < dims.layers; ++layer) {
      for (int head = 0; head < dims.heads; ++head) heads.push_back({layer, head});
    }
  }
  json["alignment_heads"] = heads;
  if (source_config) {
    const model::WhisperConfig config = model::read_whisper_config(*source_config);
    json["lang_ids"] = config.lang_ids;
    json["suppress_ids"] = config.suppress_ids;
    json["suppress_ids_begin"] = config.suppress_ids_begin;
  } else {
    // Ids as this vocabulary places them (in the full one: languages from 50259, <|endoftext|>
    // 50257, the task and start tokens 50358…50362).
    const auto id_of = [&](std::string_view token) {
      return static_cast<int>(std::find(tokens.begin(), tokens.end(), token) - tokens.begin());
    };
    std::vector<int> lang_ids;
    for (int id = id_of("<|startoftranscript|>") + 1; id < id_of("<|translate|>"); ++id)
      lang_ids.push_back(id);
    std::vector<int> suppress = non_speech_ids(tokens, text_tokens);
    for (const char* token : {"<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                              "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>"})
      suppress.push_back(id_of(token));
    json["lang_ids"] = lang_ids;
    json["suppress_ids"] = suppress;
    json["suppress_ids_begin"] = {id_of(to_byte_level(" ")), id_of("<|endoftext|>")};
  }
  if (options.layer_norm_epsilon) json["layer_norm_epsilon"] = *options.layer_norm_epsilon;
  return json;
}

void write_hub_configs(const std::filesystem::path& out_dir, const TestModelOptions& options,
                       const nlohmann::json& decoding, const std::vector<std::string>& tokens) {
  if (options.layer_norm_epsilon)
    throw RecognizerError("A hub checkpoint has no layer_norm_epsilon to set");
  const TestModelDims& dims = options.dims;
  const nlohmann::ordered_json config = {
      {"activation_function", "gelu"},
      {"architectures", {"WhisperForConditionalGeneration"}},
      {"begin_suppress_tokens", decoding["suppress_ids_begin"]},
      {"d_model", dims.d_model},
      {"decoder_attention_heads", dims.heads},
      {"decoder_ffn_dim", dims.ffn_dim},
      {"decoder_layers", dims.layers},
      {"encoder_attention_heads", dims.heads},
      {"encoder_ffn_dim", dims.ffn_dim},
      {"encoder_layers", dims.layers},
      {"max_source_positions", dims.n_audio_ctx},
      {"max_target_positions", dims.n_text_ctx},
      {"model_type", "whisper"},
      {"num_mel_bins", dims.n_mels},
      {"scale_embedding", false},
      {"suppress_tokens", decoding["suppress_ids"]},
      {"torch_dtype", options.dtype == StorageType::float16 ? "float16" : "float32"},
      {"vocab_size", tokens.size()}};
  write_text(out_dir / "config.json", config.dump(2) + "\n");
  nlohmann::ordered_json lang_to_id = nlohmann::ordered_json::object();
  for (const int id : decoding["lang_ids"]) lang_to_id[tokens[static_cast<size_t>(id)]] = id;
  const auto no_timestamps = std::find(tokens.begin(), tokens.end(), "<|notimestamps|>");
  const nlohmann::ordered_json generation = {
      {"alignment_heads", decoding["alignment_heads"]},
      {"begin_suppress_tokens", decoding["suppress_ids_begin"]},
      {"is_multilingual", true},
      {"lang_to_id", lang_to_id},
      {"no_timestamps_token_id", no_timestamps - tokens.begin()},
      {"suppress_tokens", decoding["suppress_ids"]}};
  write_text(out_dir / "generation_config.json", generation.dump(2) + "\n");
}

// The feature extraction the published folders describe, with the model's band count.
void write_preprocessor_config(const std::filesystem::path& path, const TestModelDims& dims) {
  const nlohmann::ordered_json json = {{"chunk_length", 30},
                                       {"feature_extractor_type", "WhisperFeatureExtractor"},
                                       {"feature_size", dims.n_mels},
                                       {"hop_length", 160},
                                       {"n_fft", 400},
                                       {"n_samples", 480000},
                                       {"nb_max_frames", 3000},
                                       {"padding_side", "right"},
                                       {"padding_value", 0.0},
                                       {"processor_class", "WhisperProcessor"},
                                       {"return_attention_mask", false},
                                       {"sampling_rate", 16000}};
  write_text(path, json.dump(2) + "\n");
}

}  // namespace

void write_test_model(const std::filesystem::path& out_dir, const TestModelOptions& options) {
  const TestModelDims& dims = options.dims;
  if (dims.d_model <= 0 || dims.heads <= 0 || dims.layers <= 0 || dims.n_mels <= 0 ||
      dims.ffn_dim <= 0 || dims.n_audio_ctx <= 0 || dims.n_text_ctx <= 0 ||
      dims.d_model % dims.heads != 0 || dims.d_model % 2 != 0) {
    throw RecognizerError("Invalid test model dimensions");
  }
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw RecognizerError("Cannot create " + out_dir.string() + ": " + ec.message());

  std::vector<std::string> tokens;
  size_t text_tokens = 0;
  std::optional<std::filesystem::path> source_config;
  if (options.vocab_from) {
    const auto& from = *options.vocab_from;
    tokens = model::read_vocabulary_txt(from / "vocabulary.txt");
    text_tokens = synthetic_vocabulary().text_tokens;
    for (const char* name : {"vocabulary.txt", "tokenizer.json"}) {
      std::filesystem::copy_file(from / name, out_dir / name,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) throw RecognizerError("Cannot copy " + (from / name).string() + ": " + ec.message());
    }
    if (std::filesystem::exists(from / "config.json")) source_config = from / "config.json";
  } else {
    const SyntheticVocabulary& vocabulary =
        options.tiny_vocabulary ? tiny_vocabulary() : synthetic_vocabulary();
    tokens = vocabulary.tokens;
    text_tokens = vocabulary.text_tokens;
    write_vocabulary_txt(out_dir / "vocabulary.txt", tokens);
    write_tokenizer_json(out_dir / "tokenizer.json", tokens, text_tokens, vocabulary.merges);
  }
  const nlohmann::json decoding = decoding_config(options, tokens, text_tokens, source_config);
  write_preprocessor_config(out_dir / "preprocessor_config.json", dims);
  const auto vocab = static_cast<int64_t>(tokens.size());
  if (options.layout == TestModelLayout::transformers) {
    // The checkpoint's tokenizer.json carries the vocabulary.
    std::filesystem::remove(out_dir / "vocabulary.txt", ec);
    write_hub_configs(out_dir, options, decoding, tokens);
    write_safetensors_checkpoint(out_dir / "model.safetensors", dims, vocab, options.dtype,
                                 options.seed);
  } else {
    write_text(out_dir / "config.json", decoding.dump(2) + "\n");
    write_model_bin(out_dir / "model.bin", dims, vocab, options.dtype, options.seed);
  }
}

}  // namespace recognizer::test_model
