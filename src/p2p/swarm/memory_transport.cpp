/*
 * Implements the QUIC transport interface within one process. Listeners register by port in a
 * MemoryNetwork shared by its transports; a dial looks up the port, builds two MemoryConnection
 * ends over one shared Link and queues the listener's end for accept. Streams are in-memory pipes
 * wrapped as LinkedStream, so that closing the link can reset them. Bounded channels act as
 * backlogs: a full listener queue fails the dial, a full stream queue fails open_stream. Link,
 * network state and listeners are reached through shared pointers and guarded by mutexes.
 */
#include "p2p/swarm/memory_transport.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/io/memory_stream.h"
#include "p2p/quic/address.h"
#include "p2p/swarm/forwarding_stream.h"

namespace p2p {
namespace {

using asio::experimental::as_tuple;
using StreamQueue = asio::experimental::concurrent_channel<void(asio::error_code, std::unique_ptr<Stream>)>;
using ClosedSignal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// Every address is IPv4 loopback; only the port tells listeners apart.
Multiaddr loopback_address(std::uint16_t port) {
  return quic_multiaddr(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
}

class MemoryConnection;

class LinkedStream;

// The two ends of one connection share this; closing either end closes both
// and resets every stream on it, as a QUIC connection does.
struct Link {
  std::mutex mutex;
  bool closed = false;
  // Filled once, by the first close on either end; each end's wait_closed reports its own entry.
  std::string cause_for[2];  // as seen by end 0 (dialer) and end 1 (listener)
  // Each connection sets its slot on construction and clears it on destruction, so close can reach
  // both ends' queues while they exist.
  MemoryConnection* ends[2] = {nullptr, nullptr};
  // Each LinkedStream adds itself when attached and removes itself in its destructor, both under
  // the mutex, so close only walks live streams.
  std::vector<LinkedStream*> streams;
};

class LinkedStream final : public ForwardingStream {
 public:
  // Built with a null link and attached later, so that registration can happen under a lock the
  // caller already holds.
  LinkedStream(std::shared_ptr<Link> link, std::unique_ptr<Stream> inner)
      : ForwardingStream(std::move(inner)), link_(std::move(link)) {}
  // With link->mutex held by the caller.
  void attach_locked(std::shared_ptr<Link> link) {
    link_ = std::move(link);
    link_->streams.push_back(this);
  }
  // The shared Link keeps the mutex and the list valid for this removal even after both
  // connections are gone.
  ~LinkedStream() override {
    if (!link_) return;
    std::lock_guard lock(link_->mutex);
    std::erase(link_->streams, this);
  }
 private:
  std::shared_ptr<Link> link_;
};

class MemoryConnection final : public Connection {
 public:
  MemoryConnection(asio::any_io_executor ex, std::shared_ptr<Link> link, int side, const Keypair& remote,
                   Multiaddr local, Multiaddr remote_addr, std::size_t max_pending_streams)
      : executor_(ex),
        link_(std::move(link)),
        side_(side),
        remote_peer_(remote.peer_id()),
        remote_key_(remote.public_key()),
        local_(std::move(local)),
        remote_addr_(std::move(remote_addr)),
        incoming_(ex, max_pending_streams),
        closed_signal_(ex, 1) {
    // Registered under the link's lock, so a close from the other end sees this end and closes its
    // queues.
    std::lock_guard lock(link_->mutex);
    link_->ends[side_] = this;
  }

  ~MemoryConnection() override {
    // Dropping either end closes the whole link: the peer's accept_stream and wait_closed end, and
    // every stream is reset.
    close(0, "connection dropped");
    std::lock_guard lock(link_->mutex);
    link_->ends[side_] = nullptr;
  }

  const PeerId& remote_peer() const override { return remote_peer_; }
  const PublicKey& remote_public_key() const override { return remote_key_; }
  const Multiaddr& remote_address() const override { return remote_addr_; }
  const Multiaddr& local_address() const override { return local_; }
  // End 0 is always the dialer's end, as set in dial.
  Direction direction() const override { return side_ == 0 ? Direction::Outbound : Direction::Inbound; }

  asio::awaitable<IoResult<std::unique_ptr<Stream>>> open_stream() override {
    std::lock_guard lock(link_->mutex);
    // side_ is 0 or 1, so 1 - side_ picks the peer's end, which is null once that connection was
    // destroyed.
    MemoryConnection* other = link_->ends[1 - side_];
    if (link_->closed || other == nullptr) {
      co_return std::unexpected(IoError{IoErrorKind::ConnectionReset, "connection closed"});
    }
    // Both pipe ends are wrapped and registered before the lock is released, so a close racing
    // with this call resets them too.
    auto [a, b] = make_memory_pipe(executor_);
    // Registered under the lock held here, hence built by hand.
    std::unique_ptr<Stream> mine(new_linked(std::move(a)));
    std::unique_ptr<Stream> theirs(new_linked(std::move(b)));
    // try_send never waits: once the peer holds max_pending_streams streams not yet accepted, the
    // open fails with Other.
    if (!other->incoming_.try_send(asio::error_code{}, std::move(theirs))) {
      co_return std::unexpected(IoError{IoErrorKind::Other, "peer's stream limit reached"});
    }
    co_return std::move(mine);
  }

  asio::awaitable<IoResult<std::unique_ptr<Stream>>> accept_stream() override {
    // Returns when the peer's open_stream queues a stream, or with ConnectionReset once close has
    // shut this queue.
    auto [ec, stream] = co_await incoming_.async_receive(as_tuple(asio::use_awaitable));
    if (ec || !stream) co_return std::unexpected(IoError{IoErrorKind::ConnectionReset, "connection closed"});
    co_return std::move(stream);
  }

  void close(std::uint64_t /*error_code*/, std::string reason) override {
    std::lock_guard lock(link_->mutex);
    // Only the first close from either end counts. close(0, "bye") on the dialer gives end 0
    // "closed locally: bye" and end 1 "closed by peer: bye".
    if (link_->closed) return;
    link_->closed = true;
    link_->cause_for[side_] = "closed locally: " + reason;
    link_->cause_for[1 - side_] = "closed by peer: " + reason;
    for (auto* end : link_->ends) {
      if (end == nullptr) continue;
      end->incoming_.close();
      // Nothing is ever sent on this channel; closing it is what wakes every wait_closed on that
      // end.
      end->closed_signal_.close();
    }
    // Streams of both ends are reset together, as when a QUIC connection closes.
    for (auto* stream : link_->streams) stream->reset();
  }

  bool is_closed() const override {
    std::lock_guard lock(link_->mutex);
    return link_->closed;
  }

  asio::awaitable<std::string> wait_closed() override {
    // A local copy keeps the link reachable after the suspension.
    auto link = link_;
    // If close runs between the check and the receive, the closed channel ends the receive at
    // once, so the wait cannot hang.
    if (!is_closed()) co_await closed_signal_.async_receive(as_tuple(asio::use_awaitable));
    std::lock_guard lock(link->mutex);
    co_return link->cause_for[side_];
  }

 private:
  // Called with link_->mutex held.
  LinkedStream* new_linked(std::unique_ptr<Stream> inner) {
    auto* s = new LinkedStream(nullptr, std::move(inner));
    s->attach_locked(link_);
    return s;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Link> link_;
  int side_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr local_;
  Multiaddr remote_addr_;
  StreamQueue incoming_;
  ClosedSignal closed_signal_;
};

using ConnectionQueue =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Connection>)>;

}  // namespace

// The state is shared, so transports keep it alive even if the network object goes first.
MemoryNetwork::MemoryNetwork() : state_(std::make_shared<State>()) {}

struct MemoryNetwork::Listener {
  // backlog bounds the connections dialled but not yet accepted.
  Listener(asio::any_io_executor ex, Keypair id, Multiaddr addr, std::size_t backlog)
      : identity(std::move(id)), address(std::move(addr)), queue(ex, backlog) {}
  Keypair identity;
  Multiaddr address;
  ConnectionQueue queue;
};

class MemoryTransport final : public QuicTransport {
 public:
  MemoryTransport(asio::any_io_executor ex, MemoryNetwork& network, const Keypair& identity,
                  MemoryTransportConfig config)
      : executor_(ex), network_(network.state()), identity_(identity), config_(config) {}

  // Frees the port for new listeners and ends pending accepts.
  ~MemoryTransport() override { close(); }

  std::expected<std::vector<Multiaddr>, TransportFailure> listen(const Multiaddr& addr) override {
    auto ep = quic_endpoint(addr);
    if (!ep) return std::unexpected(TransportFailure{"not a QUIC address: " + addr.to_string()});
    std::lock_guard lock(network_->mutex);
    if (listener_) return std::unexpected(TransportFailure{"already listening"});
    std::uint16_t port = ep->port();
    // Port 0 takes the lowest free port from next_port on, counting expired entries as taken; with
    // entries on 1 and 2 and next_port at 1, it uses 3 and leaves next_port at 4.
    if (port == 0) {
      while (network_->listeners.contains(network_->next_port)) ++network_->next_port;
      port = network_->next_port++;
    } else if (auto it = network_->listeners.find(port); it != network_->listeners.end() && !it->second.expired()) {
      return std::unexpected(TransportFailure{fmt::format("address already in use: port {}", port)});
    }
    // The network keeps only a weak reference, so the listener lives as long as this transport or
    // an accept in progress holds it.
    listener_ = std::make_shared<MemoryNetwork::Listener>(executor_, identity_, loopback_address(port),
                                                          config_.max_pending_connections);
    network_->listeners[port] = listener_;
    return std::vector<Multiaddr>{listener_->address};
  }

  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> dial(
      Multiaddr addr, std::optional<PeerId> expected_peer) override {
    auto ep = quic_endpoint(addr);
    if (!ep) co_return std::unexpected(TransportFailure{"not a QUIC address: " + addr.to_string()});
    // Without an expected peer, the peer id in the address, if it has one, is checked instead;
    // with neither, any listener is accepted.
    if (!expected_peer) expected_peer = addr.peer_id();
    std::shared_ptr<MemoryNetwork::Listener> remote;
    Multiaddr local;
    {
      std::lock_guard lock(network_->mutex);
      // A listener whose transport has closed fails to lock, and the dial is refused.
      if (auto it = network_->listeners.find(ep->port()); it != network_->listeners.end()) remote = it->second.lock();
      // Dials leave from the listening socket, as QUIC does; without one, from
      // a fresh port.
      local = listener_ ? listener_->address : loopback_address(network_->next_port++);
    }
    if (!remote) co_return std::unexpected(TransportFailure{"connection refused: " + addr.to_string()});
    if (expected_peer && remote->identity.peer_id() != *expected_peer) {
      co_return std::unexpected(TransportFailure{
          fmt::format("peer id mismatch: expected {}, got {}", *expected_peer, remote->identity.peer_id())});
    }
    // Each end gets the other side's identity, and the addresses are swapped so each sees its own
    // local and the peer's remote address.
    auto link = std::make_shared<Link>();
    auto mine = std::make_shared<MemoryConnection>(executor_, link, 0, remote->identity, local, remote->address,
                                                   config_.max_pending_streams);
    auto theirs = std::make_shared<MemoryConnection>(executor_, link, 1, identity_, remote->address, local,
                                                     config_.max_pending_streams);
    // Only the listener's end is handed over; if its backlog is full, both ends are dropped here,
    // which closes the link.
    if (!remote->queue.try_send(asio::error_code{}, std::shared_ptr<Connection>(theirs))) {
      co_return std::unexpected(TransportFailure{"listener backlog full"});
    }
    co_return std::shared_ptr<Connection>(mine);
  }

  asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> accept() override {
    std::shared_ptr<MemoryNetwork::Listener> l;
    {
      std::lock_guard lock(network_->mutex);
      l = listener_;
    }
    // Calling accept before listen fails at once instead of waiting.
    if (!l) co_return std::unexpected(TransportFailure{"not listening"});
    // The local copy keeps the queue alive if close runs meanwhile; close then ends this wait with
    // an error, reported as transport closed.
    auto [ec, conn] = co_await l->queue.async_receive(as_tuple(asio::use_awaitable));
    if (ec || !conn) co_return std::unexpected(TransportFailure{"transport closed"});
    co_return conn;
  }

  // Any QUIC address passes; whether something listens there only shows when dialling.
  bool can_dial(const Multiaddr& addr) const override { return quic_endpoint(addr).has_value(); }

  std::vector<Multiaddr> listen_addresses() const override {
    std::lock_guard lock(network_->mutex);
    if (!listener_) return {};
    return {listener_->address};
  }

  // Taking the listener out under the lock lets this transport listen again; closing its queue
  // ends any waiting accept.
  void close() override {
    std::shared_ptr<MemoryNetwork::Listener> l;
    {
      std::lock_guard lock(network_->mutex);
      l = std::move(listener_);
    }
    if (l) l->queue.close();
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<MemoryNetwork::State> network_;
  Keypair identity_;
  MemoryTransportConfig config_;
  std::shared_ptr<MemoryNetwork::Listener> listener_;  // guarded by network_->mutex
};

// The transport holds the network's state itself, so `network` needs to live only through this
// call.
std::unique_ptr<QuicTransport> make_memory_transport(asio::any_io_executor executor, MemoryNetwork& network,
                                                     const Keypair& identity, MemoryTransportConfig config) {
  return std::make_unique<MemoryTransport>(std::move(executor), network, identity, config);
}

}  // namespace p2p
