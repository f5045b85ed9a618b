#include "kernels/cpu_level.h"

#include <algorithm>
#include <atomic>

#if defined(_MSC_VER) && !defined(__clang__) && defined(_M_X64)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace recognizer::kernels {

namespace {

CpuLevel detect() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // libgcc's answers already include whether the system saves the wider registers.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vnni"))
    return CpuLevel::avx512_vnni;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuLevel::avx2;
  return CpuLevel::portable;
#elif defined(_MSC_VER) && defined(_M_X64)
  int regs[4] = {};
  __cpuid(regs, 0);
  if (regs[0] < 7) return CpuLevel::portable;
  __cpuid(regs, 1);
  const bool fma = (regs[2] & (1 << 12)) != 0;
  const bool os_saves_registers = (regs[2] & (1 << 27)) != 0;
  if (!os_saves_registers) return CpuLevel::portable;
  const unsigned long long enabled = _xgetbv(0);
  __cpuidex(regs, 7, 0);
  const bool avx2 = (regs[1] & (1 << 5)) != 0;
  const bool avx512f = (regs[1] & (1 << 16)) != 0;
  const bool avx512bw = (regs[1] & (1 << 30)) != 0;
  const bool vnni = (regs[2] & (1 << 11)) != 0;
  // XMM, YMM, opmask and both halves of the ZMM state enabled by the system.
  if ((enabled & 0xE6) == 0xE6 && avx512f && avx512bw && vnni) return CpuLevel::avx512_vnni;
  if ((enabled & 0x6) == 0x6 && avx2 && fma) return CpuLevel::avx2;
  return CpuLevel::portable;
#else
  return CpuLevel::portable;
#endif
}

std::atomic<CpuLevel> limit{CpuLevel::avx512_vnni};

}  // namespace

CpuLevel cpu_level() {
  static const CpuLevel detected = detect();
  return std::min(detected, limit.load(std::memory_order_relaxed));
}

void limit_cpu_level(CpuLevel level) {
  limit.store(level, std::memory_order_relaxed);
}

std::optional<CpuLevel> cpu_level_named(std::string_view name) {
  if (name == "portable") return CpuLevel::portable;
  if (name == "avx2") return CpuLevel::avx2;
  if (name == "avx512") return CpuLevel::avx512_vnni;
  return std::nullopt;
}

}  // namespace recognizer::kernels
