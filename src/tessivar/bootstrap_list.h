#pragma once

// The --bootstrap text: multiaddresses separated by commas.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace tessivar {

// Splits at every comma, trims Unicode white space from each part, skips the
// parts left empty and parses the rest in order; the first part that is not a
// multiaddress gives the parser's error.
std::expected<std::vector<p2p::Multiaddr>, std::string> parse_bootstrap_list(std::string_view text);

}  // namespace tessivar
