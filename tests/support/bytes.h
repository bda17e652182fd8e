#pragma once

// Text as the byte span that streams take.

#include <cstdint>
#include <span>
#include <string_view>

namespace testsupport {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace testsupport
