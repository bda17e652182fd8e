#pragma once

// Unsigned LEB128 varints (multiformats unsigned-varint, protobuf varints).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p {

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> encode_uvarint(std::uint64_t value);

struct DecodedVarint {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

// Decodes a varint at the start of `bytes`. nullopt when it is incomplete,
// longer than 9 bytes (the multiformats limit; values up to 2^63-1), or not
// minimally encoded.
std::optional<DecodedVarint> decode_uvarint(std::span<const std::uint8_t> bytes);

// The outcome of a partial decode, for readers that fetch bytes one at a time.
enum class VarintStatus { Complete, NeedMore, Invalid };
VarintStatus check_uvarint(std::span<const std::uint8_t> bytes);

}  // namespace p2p
