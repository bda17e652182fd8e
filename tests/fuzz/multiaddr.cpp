// Multiaddresses from peers (binary) and from users (text): neither form may
// crash the parser, and whatever parses must survive a round trip.

#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto addr = p2p::Multiaddr::from_bytes(bytes)) {
    if (addr->to_bytes() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
    auto again = p2p::Multiaddr::parse(addr->to_string());
    if (!again || *again != *addr) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = p2p::Multiaddr::parse(text)) {
    auto again = p2p::Multiaddr::parse(addr->to_string());
    if (!again || *again != *addr) std::abort();
    auto from_binary = p2p::Multiaddr::from_bytes(addr->to_bytes());
    if (!from_binary || *from_binary != *addr) std::abort();
  }
  return 0;
}
