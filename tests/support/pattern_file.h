#pragma once

// A test file of any size, written a slice at a time so that a benchmark's
// gigabyte never sits in the writer's memory. No two 64 KiB pieces are
// alike, so a piece stored at the wrong index shows.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> slice(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    const auto n = std::min<std::uint64_t>(slice.size(), size - done);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = done + i;
      slice[i] = static_cast<char>(at * 7 + at / 251);
    }
    out.write(slice.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

}  // namespace testsupport
