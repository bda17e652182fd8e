#pragma once

// Text as the byte span that streams take, or as owned bytes (keys, values).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace testsupport
