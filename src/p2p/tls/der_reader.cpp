#include "p2p/tls/der_reader.h"

namespace p2p::der {

std::optional<Element> read_element(std::span<const std::uint8_t>& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::uint8_t tag = bytes[0];
  // High tag numbers never occur in the structures read here.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = bytes[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // Indefinite lengths are BER, not DER; four length bytes cover anything a
    // certificate can be.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    if (bytes[2] == 0) return std::nullopt;  // not the shortest form
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    if (length < 0x80) return std::nullopt;  // should have used the short form
    header += count;
  }
  if (length > bytes.size() - header) return std::nullopt;
  Element e{tag, bytes.subspan(header, length), bytes.first(header + length)};
  bytes = bytes.subspan(header + length);
  return e;
}

std::optional<Element> read_element(std::span<const std::uint8_t>& bytes, std::uint8_t tag) {
  auto copy = bytes;
  auto e = read_element(copy);
  if (!e || e->tag != tag) return std::nullopt;
  bytes = copy;
  return e;
}

}  // namespace p2p::der
