#pragma once

// Base58 with the Bitcoin alphabet (multibase "z"), as peer ids use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

std::string base58_encode(std::span<const std::uint8_t> bytes);
// nullopt on a character outside the alphabet or an input over 256 characters.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace p2p
