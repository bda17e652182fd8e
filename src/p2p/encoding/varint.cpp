/*
 * Encodes and decodes unsigned LEB128 varints: seven bits per byte, least significant group first,
 * with the high bit marking that more bytes follow.
 */
#include "p2p/encoding/varint.h"

namespace p2p {

namespace {
constexpr std::size_t kMaxVarintBytes = 9;
}

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits with the continuation bit set. For example, 300 encodes as
    // AC 02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> encode_uvarint(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  append_uvarint(out, value);
  return out;
}

VarintStatus check_uvarint(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() && i < kMaxVarintBytes; ++i) {
    if ((bytes[i] & 0x80) == 0) {
      // A zero final byte after others means a non-minimal encoding.
      if (i > 0 && bytes[i] == 0) return VarintStatus::Invalid;
      return VarintStatus::Complete;
    }
  }
  // Nine or more bytes that all carry the continuation bit cannot end within the limit. Fewer
  // bytes may still complete.
  return bytes.size() >= kMaxVarintBytes ? VarintStatus::Invalid : VarintStatus::NeedMore;
}

std::optional<DecodedVarint> decode_uvarint(std::span<const std::uint8_t> bytes) {
  if (check_uvarint(bytes) != VarintStatus::Complete) return std::nullopt;
  std::uint64_t value = 0;
  // check_uvarint guaranteed a final byte within the first nine, so this loop stays inside the
  // span.
  for (std::size_t i = 0;; ++i) {
    value |= static_cast<std::uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return DecodedVarint{value, i + 1};
  }
}

}  // namespace p2p
