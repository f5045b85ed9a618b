#pragma once
// Runs a test body on every level of our own vector kernels this processor offers, so the
// portable and AVX2 paths are checked on a machine that would otherwise always take the widest.

#include <gtest/gtest.h>

#include "kernels/cpu_level.h"

namespace recognizer::kernels {

template <typename Body>
void for_each_cpu_level(Body body) {
  struct Restore {
    ~Restore() { limit_cpu_level(CpuLevel::avx512_vnni); }
  } restore;
  const CpuLevel top = cpu_level();
  for (const CpuLevel level : {CpuLevel::portable, CpuLevel::avx2, CpuLevel::avx512_vnni}) {
    if (level > top) break;
    limit_cpu_level(level);
    SCOPED_TRACE(testing::Message() << "cpu level " << static_cast<int>(level));
    body();
  }
}

}  // namespace recognizer::kernels
