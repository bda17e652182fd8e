/*
 * Logging to the configured sink or standard error, and lock-free handing out of the
 * transport-wide receive-window growth budget.
 */
#include "p2p/quic/transport_shared.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace p2p::quic {

void TransportShared::log(const std::string& line) const {
  if (config.log) {
    config.log(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

std::uint64_t TransportShared::take_window_growth(std::uint64_t wanted) {
  std::uint64_t grown = receive_window_grown.load();
  for (;;) {
    // Room is clamped at zero: with 15 MiB grown of a 16 MiB budget, a 4 MiB request gets 1 MiB.
    const std::uint64_t room = grown < config.receive_window_growth ? config.receive_window_growth - grown : 0;
    const std::uint64_t take = std::min(wanted, room);
    if (take == 0) return 0;
    if (receive_window_grown.compare_exchange_weak(grown, grown + take)) return take;
  }
}

}  // namespace p2p::quic
