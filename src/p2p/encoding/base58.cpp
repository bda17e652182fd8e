/*
 * Converts between bytes and base58 by reading the input as one big-endian number and rewriting it
 * digit by digit in the other base. Leading zero bytes and leading '1' characters map one to one,
 * because their numeric value is zero.
 */
#include "p2p/encoding/base58.h"

#include <algorithm>
#include <array>

namespace p2p {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Longer texts are never peer ids or multihashes; bounding keeps decoding cheap.
constexpr std::size_t kMaxBase58Chars = 256;

// Maps an ASCII code to its position in the alphabet, or -1 for characters outside it. The table
// is built at compile time.
constexpr std::array<std::int8_t, 128> make_index() {
  std::array<std::int8_t, 128> idx{};
  for (auto& v : idx) v = -1;
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) idx[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  return idx;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte, starting from the least significant
    // digit. The pass covers at least the `used` digits already holding the number, and goes
    // further while a carry remains.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // The next byte's pass can stop after these digits, because all digits above them are still
    // zero.
    used = j;
  }
  auto it = std::find_if(digits.begin(), digits.end(), [](std::uint8_t d) { return d != 0; });
  // Each leading zero byte becomes a '1'. For example, bytes 00 00 01 encode as "112".
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  if (text.size() > kMaxBase58Chars) return std::nullopt;
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) < 0.733
  std::vector<std::uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Codes of 128 and above are rejected first, since the table covers only ASCII.
    if (c >= 128 || kIndex[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(kIndex[c]);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < used) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  auto it = std::find_if(b256.begin(), b256.end(), [](std::uint8_t d) { return d != 0; });
  // Each leading '1' restores a zero byte. The buffer's own leading zeros were skipped by the find
  // above.
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

}  // namespace p2p
