#pragma once
// What a benchmark reports about its own process: resident memory now and at its peak, and the
// processor time it has used (on a shared machine wall time also counts waiting).

#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace bench {

// Resident memory in MB, now or at its peak so far; -1 when the system does not say.
inline double resident_mb(bool peak = false) {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
  const SIZE_T bytes = peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
#else
  const std::string key = peak ? "VmHWM:" : "VmRSS:";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
#endif
}

inline double peak_resident_mb() {
  return resident_mb(true);
}

// User and system processor seconds of the whole process.
inline double processor_seconds() {
#ifdef _WIN32
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return -1;
  const auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime) *
           1e-7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
#endif
}

}  // namespace bench
