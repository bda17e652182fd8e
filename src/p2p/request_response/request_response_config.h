#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "p2p/request_response/inbound_budget.h"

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
  // Memory for inbound requests, which a program shares between all its
  // request-response protocols; each protocol makes its own with the default
  // limits when none is given.
  std::shared_ptr<InboundBudget> inbound_budget;
};

}  // namespace p2p
