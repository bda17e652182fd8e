#pragma once

// An in-process stand-in for the QUIC transport: nodes of one MemoryNetwork
// reach each other on "/ip4/127.0.0.1/udp/<port>/quic-v1" addresses without
// sockets, each connection carrying in-memory pipes as its streams. The swarm
// and the protocols above it are tested on it exactly as on QUIC.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/quic/transport.h"

namespace p2p {

// The address space shared by the transports of one test.
// Transports keep it alive, so it may go before them.
class MemoryNetwork {
 public:
  MemoryNetwork();
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  struct Listener;
  struct State {
    std::mutex mutex;
    std::uint16_t next_port = 40000;
    std::map<std::uint16_t, std::weak_ptr<Listener>> listeners;
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct MemoryTransportConfig {
  std::size_t max_pending_streams = 256;      // opened by the peer, not yet accepted
  std::size_t max_pending_connections = 64;  // handshaken, not yet accepted
};

std::unique_ptr<QuicTransport> make_memory_transport(asio::any_io_executor executor, MemoryNetwork& network,
                                                     const Keypair& identity, MemoryTransportConfig config = {});

}  // namespace p2p
