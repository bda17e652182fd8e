#pragma once

// The libp2p ping protocol: every connected peer is sent 32 random bytes at
// the configured interval on one long-lived stream and must echo them within
// the time-out; each outcome is a PingEvent. Inbound, we echo whatever peers
// send in 32-byte pieces. Ping streams do not keep idle connections open.

#include <memory>

#include "p2p/ping/ping_event.h"
#include "p2p/swarm/host.h"

namespace p2p {

class Ping final : public ConnectionObserver {
 public:
  Ping(Host& host, PingConfig config, EventSink<PingEvent> events);
  ~Ping() override;
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  void on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction direction) override;
  void on_connection_closed(const PeerId& peer, const Multiaddr& remote_address, std::size_t remaining) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p
