#pragma once

// The connection manager. It listens and dials through the QUIC transport,
// keeps the table of connections per peer with their limits, runs one accept
// loop per connection that negotiates each inbound stream and hands it to the
// handler registered for its protocol, closes connections idle for longer
// than the configured time-out, and reports what happens as SwarmEvents.
//
// Operations return at once: what is refused at once is an error value; the
// later outcome of a dial or a listener arrives as an event. All methods are
// safe to call from any thread of the runtime.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <vector>

#include "p2p/identity/keypair.h"
#include "p2p/quic/transport.h"
#include "p2p/swarm/host.h"
#include "p2p/swarm/swarm_config.h"
#include "p2p/swarm/swarm_event.h"

namespace p2p {

class Swarm final : public Host {
 public:
  Swarm(asio::any_io_executor executor, Keypair identity, std::unique_ptr<QuicTransport> transport,
        SwarmConfig config, EventSink<SwarmEvent> events);
  ~Swarm() override;
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Listens on a QUIC address; each address actually listened on follows as
  // a NewListenAddr event.
  std::expected<ListenerId, ListenError> listen_on(const Multiaddr& address);

  // Dials an address; an address no transport can dial, or one naming this
  // node, is refused here. Success or failure follows as
  // ConnectionEstablished or OutgoingConnectionError.
  std::expected<ConnectionId, DialError> dial(const Multiaddr& address);

  // Closes every connection to `peer`; false when there was none.
  bool disconnect(const PeerId& peer);

  // Addresses others reach us on, as the program confirms them.
  void add_external_address(const Multiaddr& address);
  std::vector<Multiaddr> external_addresses() const;

  // Closes the transport and every connection; pending dials fail.
  void close();

  // Host
  const PeerId& local_peer_id() const override;
  const Keypair& identity() const override;
  asio::any_io_executor executor() const override;
  void set_stream_handler(std::string protocol, StreamHandler handler) override;
  std::vector<std::string> supported_protocols() const override;
  void add_connection_observer(ConnectionObserver* observer) override;
  void remove_connection_observer(ConnectionObserver* observer) override;
  std::weak_ptr<Host> handle() const override;
  asio::awaitable<std::expected<std::unique_ptr<Stream>, StreamOpenError>> new_stream(
      PeerId peer, std::string protocol, std::vector<Multiaddr> addresses = {}) override;
  void ignore_for_keep_alive(Stream& stream) override;
  bool is_connected(const PeerId& peer) const override;
  std::vector<PeerId> connected_peers() const override;
  std::vector<Multiaddr> listen_addresses() const override;

 private:
  struct Core;
  // A second face on the same core, which the handle points to: tasks that
  // hold it keep the core working after this object is gone.
  struct Shared {};
  Swarm(Shared, std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::shared_ptr<Swarm> shared_;  // none in the shared face itself
};

}  // namespace p2p
