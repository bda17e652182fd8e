/*
 * Turns comma-separated bootstrap text into a list of multiaddresses, stopping at the first part
 * that fails to parse.
 */
#include "node/bootstrap_list.h"

#include "base/unicode_trim.h"

namespace corvane {

std::expected<std::vector<p2p::Multiaddr>, std::string> parse_bootstrap_list(std::string_view text) {
  std::vector<p2p::Multiaddr> out;
  for (;;) {
    const auto comma = text.find(',');
    const auto part = corvane::trim_white_space(text.substr(0, comma));
    if (!part.empty()) {
      auto address = p2p::Multiaddr::parse(part);
      if (!address) return std::unexpected(std::move(address.error()));
      out.push_back(std::move(*address));
    }
    // Text with no comma left ends here after its last part; empty text gives an empty list.
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace corvane
