#pragma once

// The narrow interface through which protocol behaviours (ping, identify,
// request-response, Kademlia, relay) use the connection manager. Behaviours
// never see sockets or the swarm's tables; the swarm never calls program code.
//
// Events travel upward through sinks: a behaviour is built with an
// EventSink<its event type>, and the program turns every sink into a push onto
// its one event channel, so the program's loop pulls one event at a time.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/identity/keypair.h"
#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/quic/connection.h"
#include "p2p/io/stream.h"

namespace p2p {

template <class Event>
using EventSink = std::function<void(Event)>;

// A stream a peer opened to us, after multistream-select agreed on `protocol`.
struct InboundStream {
  PeerId peer;
  Multiaddr remote_address;  // the connection's remote address
  std::string protocol;
  std::unique_ptr<Stream> stream;
};

using StreamHandler = std::function<asio::awaitable<void>(InboundStream)>;

// Connection-level notifications for behaviours that keep per-peer state.
// Called on the swarm's executor; implementations must not block or suspend.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void on_connection_established(const PeerId& peer, const Multiaddr& remote_address,
                                         Direction direction) = 0;
  // `remaining` is the number of connections to the peer still open.
  virtual void on_connection_closed(const PeerId& peer, const Multiaddr& remote_address, std::size_t remaining) = 0;
  // Our listen addresses changed. Called on the thread that asked to listen;
  // implementations must not block or suspend.
  virtual void on_listen_addresses_changed() {}
};

struct StreamOpenError {
  enum class Kind { DialFailed, NotConnected, ProtocolNotSupported, Io, Limit } kind;
  std::string message;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual const PeerId& local_peer_id() const = 0;
  virtual const Keypair& identity() const = 0;
  virtual asio::any_io_executor executor() const = 0;

  // Registers the handler for inbound streams that negotiate `protocol`. Each
  // stream runs the handler as its own coroutine. Protocols without a handler
  // are answered "na".
  virtual void set_stream_handler(std::string protocol, StreamHandler handler) = 0;
  virtual std::vector<std::string> supported_protocols() const = 0;

  virtual void add_connection_observer(ConnectionObserver* observer) = 0;
  // Observers that go before the host remove themselves here. Once it
  // returns, the observer is not called again, also not by a notification
  // that was under way on another thread.
  virtual void remove_connection_observer(ConnectionObserver* /*observer*/) {}

  // A handle on this host for tasks that may outlive it. Locked, it keeps a
  // working host alive for as long as it is held (one that has closed refuses
  // new work); once it no longer locks, the host is gone.
  virtual std::weak_ptr<Host> handle() const = 0;

  // Opens a stream to `peer` and negotiates `protocol`. When no connection is
  // open, dials the addresses given (and those the swarm already knows) first.
  virtual asio::awaitable<std::expected<std::unique_ptr<Stream>, StreamOpenError>> new_stream(
      PeerId peer, std::string protocol, std::vector<Multiaddr> addresses = {}) = 0;

  // Lets a stream opened or accepted through this host stay open without
  // keeping its connection from the idle-connection time-out (ping does).
  virtual void ignore_for_keep_alive(Stream& /*stream*/) {}

  virtual bool is_connected(const PeerId& peer) const = 0;
  virtual std::vector<PeerId> connected_peers() const = 0;
  // Our listen addresses as the transport reports them.
  virtual std::vector<Multiaddr> listen_addresses() const = 0;
};

}  // namespace p2p
