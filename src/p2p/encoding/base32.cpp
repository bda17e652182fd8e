/*
 * Converts between bytes and unpadded base32 by moving bits through an integer buffer: five bits
 * for each character, eight for each byte.
 */
#include "p2p/encoding/base32.h"

namespace p2p {
namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
// Longer texts are never CIDs of peer ids; bounding keeps decoding cheap.
constexpr std::size_t kMaxBase32Chars = 256;

int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up. For example, 2 bytes are 16 bits, and (16 + 4) / 5 gives 4 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  // Leftover bits are shifted to the top of one last character, with zero bits below them. For 2
  // bytes, three full characters leave 1 bit, which is shifted up by 4.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  if (text.size() > kMaxBase32Chars) return std::nullopt;
  // Lengths 1, 3 and 6 (mod 8) cannot come from whole bytes.
  const auto rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The unused low bits must be zero, so each byte string has exactly one accepted text. For
  // example, 4 characters give 20 bits: two bytes, then 4 bits that must be 0.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace p2p
