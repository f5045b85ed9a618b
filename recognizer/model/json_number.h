#pragma once
// Whole numbers read from a model folder's JSON files. Each value is checked before it is
// converted: a number outside the type's range (1e30 for an id) has no defined conversion, and a
// negative, fractional or out-of-vocabulary value would otherwise reach indexing code.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer/recognizer.h"

namespace recognizer::model {

// `value` as an integer in [min, max]; RecognizerError naming `what` and the value otherwise
// (a whole number written with a fraction part, such as 5.0, is accepted).
inline int64_t json_integer(const nlohmann::json& value, int64_t min, int64_t max,
                            const std::string& what) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (max >= 0 && v <= static_cast<uint64_t>(max) && static_cast<int64_t>(v) >= min)
      return static_cast<int64_t>(v);
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= min && v <= max) return v;
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isfinite(v) && v == std::floor(v) && v >= static_cast<double>(min) &&
        v <= static_cast<double>(max))
      return static_cast<int64_t>(v);
  }
  throw RecognizerError(
      what + ": " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      " — не целое число от " + std::to_string(min) + " до " + std::to_string(max));
}

inline bool json_present(const nlohmann::json& object, const char* key) {
  return object.contains(key) && !object[key].is_null();
}

inline const nlohmann::json& json_list(const nlohmann::json& object, const char* key) {
  if (!object[key].is_array()) throw RecognizerError(std::string(key) + " — не список");
  return object[key];
}

// A list of non-negative int ids under `key`; empty when the key is absent or null.
inline std::vector<int> json_id_list(const nlohmann::json& object, const char* key) {
  std::vector<int> out;
  if (!json_present(object, key)) return out;
  for (const auto& item : json_list(object, key))
    out.push_back(static_cast<int>(json_integer(item, 0, std::numeric_limits<int>::max(), key)));
  return out;
}

// "alignment_heads": a list of [decoder layer, head] pairs; empty when absent or null.
inline std::vector<std::pair<int, int>> json_alignment_heads(const nlohmann::json& object) {
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  std::vector<std::pair<int, int>> heads;
  if (!json_present(object, "alignment_heads")) return heads;
  for (const auto& pair : json_list(object, "alignment_heads")) {
    if (!pair.is_array() || pair.size() != 2)
      throw RecognizerError("неверный элемент alignment_heads");
    heads.emplace_back(static_cast<int>(json_integer(pair[0], 0, kMax, "alignment_heads")),
                       static_cast<int>(json_integer(pair[1], 0, kMax, "alignment_heads")));
  }
  return heads;
}

}  // namespace recognizer::model
