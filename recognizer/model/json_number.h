#pragma once
// Whole numbers read from a model folder's JSON files. Each value is checked before it is
// converted: a number outside the type's range (1e30 for an id) has no defined conversion, and a
// negative, fractional or out-of-vocabulary value would otherwise reach indexing code.

#include <cmath>
#include <cstdint>
#include <string>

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

}  // namespace recognizer::model
