#pragma once

// A process's peak resident memory (VmHWM of /proc/<pid>/status), for the
// benchmarks that report what a download cost each side.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

// In KiB; 0 when the process is gone or the line is missing.
inline std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace testsupport
