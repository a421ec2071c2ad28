// The benchmarks' view of the process' memory (Linux /proc): the resident set now
// and at its peak, and a reset of the peak so it measures from a chosen point.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the peak so it measures from here (Linux: write 5 to clear_refs).
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
