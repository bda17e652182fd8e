/*
 * Converts between bytes and hex text for test vectors: from_hex reads two digits per byte, either
 * case, and to_hex writes two lowercase digits per byte.
 */
#pragma once

// Hex helpers for test vectors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::vector<std::uint8_t> out;
  // Only whole pairs are read, high digit first, so a trailing odd digit is dropped: "abc" gives
  // the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High four bits first, so 0x3f becomes "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace testsupport
