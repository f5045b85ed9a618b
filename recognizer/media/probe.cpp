#include "recognizer/recognizer.h"

namespace recognizer {

// Placeholder until the FFmpeg reader lands.
double probe_duration(const std::filesystem::path&) noexcept { return 0.0; }

}  // namespace recognizer
