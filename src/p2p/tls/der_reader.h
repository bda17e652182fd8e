#pragma once

// A minimal, strict DER reader: definite lengths in their shortest form,
// single-byte tags, every length checked against the bytes at hand. Enough to
// find the exact bytes of a certificate's parts, which must be verified as they
// were sent rather than as a library would re-encode them.

#include <cstdint>
#include <optional>
#include <span>

namespace p2p::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;

struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;  // the value bytes
  std::span<const std::uint8_t> whole;    // tag, length and value
};

// Reads the element at the front of `bytes` and advances `bytes` past it.
// nullopt for anything that is not a well-formed DER element.
std::optional<Element> read_element(std::span<const std::uint8_t>& bytes);

// Reads an element that must carry `tag`.
std::optional<Element> read_element(std::span<const std::uint8_t>& bytes, std::uint8_t tag);

}  // namespace p2p::der
