#include "p2p/quic/transport_shared.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

namespace p2p::quic {

void TransportShared::log(const std::string& line) const {
  if (config.log) {
    config.log(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

}  // namespace p2p::quic
