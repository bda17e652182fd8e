#pragma once

// RFC 4648 base32, lowercase, without padding: multibase "b", the default
// text form of CIDs such as peer ids in their "bafz..." form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

std::string base32_encode(std::span<const std::uint8_t> bytes);
// Accepts lowercase or uppercase letters, no padding. nullopt on a character
// outside the alphabet, leftover bits that are not zero, an impossible length,
// or an input over 256 characters.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace p2p
