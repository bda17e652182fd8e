#pragma once

// The --bootstrap text: multiaddresses separated by commas.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace corvane {

// The second default bootstrap address stands for the cluster's public
// bootstrap node; it lies in a documentation range (RFC 5737), so a node
// started without --bootstrap never sends a packet to a stranger's host.
inline constexpr std::string_view kDefaultBootstrap =
    "/ip4/127.0.0.1/udp/51820/quic-v1,/ip4/203.0.113.1/udp/51820/quic-v1";

// Splits at every comma, trims Unicode white space from each part, skips the
// parts left empty and parses the rest in order; the first part that is not a
// multiaddress gives the parser's error.
std::expected<std::vector<p2p::Multiaddr>, std::string> parse_bootstrap_list(std::string_view text);

}  // namespace corvane
