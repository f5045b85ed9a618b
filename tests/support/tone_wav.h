#pragma once
// A short test signal for runs whose words do not matter: the features reach the encoder, and
// language detection and decoding have something to work on.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>

namespace zt::test {

inline  // Two seconds of a gliding tone, 16 kHz mono 16-bit WAV.
    void
    write_tone(const std::filesystem::path& file) {
  const uint32_t samples = 32000;
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  out << "RIFF";
  u32(36 + 2 * samples);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(2 * samples);
  for (uint32_t n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    u16(static_cast<uint16_t>(
        static_cast<int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * (200.0 + 300.0 * t) * t))));
  }
}

}  // namespace zt::test
