#pragma once
// Which of our own vector kernels this processor runs. oneDNN chooses its code by itself; these
// levels only select between our hand-written paths and the portable ones.

#include <optional>
#include <string_view>

namespace recognizer::kernels {

enum class CpuLevel {
  portable,     // plain C++ (vectorised by the compiler where it can)
  avx2,         // AVX2 with FMA
  avx512_vnni,  // AVX-512 F/BW with the VNNI byte dot products
};

// The highest level the processor and the operating system support, capped by limit_cpu_level().
CpuLevel cpu_level();

// Caps the level for the whole process (tests and benchmarks exercise the lower paths this way).
void limit_cpu_level(CpuLevel level);

// The level a command line names: "portable", "avx2" or "avx512"; nothing for any other name.
std::optional<CpuLevel> cpu_level_named(std::string_view name);

}  // namespace recognizer::kernels
