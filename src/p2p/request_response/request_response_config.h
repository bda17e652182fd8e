#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace p2p {

enum class ProtocolSupport { Inbound, Outbound, Full };

struct RequestResponseProtocol {
  std::string name;
  ProtocolSupport support = ProtocolSupport::Full;
};

struct RequestResponseConfig {
  // Bounds one exchange: for an inbound request from its first byte to the
  // written response, the program's time to answer included; for an outbound
  // one from the opened stream to the read response.
  std::chrono::milliseconds request_timeout{10'000};
  // Exchanges in flight with one peer, both directions together. An inbound
  // stream beyond it is reset; an outbound request beyond it waits, in order,
  // until an exchange with that peer ends (its time-out starts once its
  // stream is open), and fails if the connection it waits for closes or
  // cannot be made.
  std::size_t max_concurrent_streams = 100;
};

}  // namespace p2p
