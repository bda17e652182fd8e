/*
 * Manages the connections of one node. Listeners and dials from the transport pass through
 * establish, which enters each connection into a per-peer table under the limits and then starts
 * three strand tasks: one accepts and negotiates inbound streams, one waits for the close and
 * reports it, and one closes the connection once it is idle. Core keeps its state behind one mutex
 * and is shared by those tasks, so it outlives the Swarm while they wind down. Concurrent stream
 * requests to one peer share a single dial through pending_dials. Stream guards count open
 * streams, and that count drives the idle watch.
 */
#include "p2p/swarm/swarm.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "p2p/multistream/multistream.h"
#include "p2p/swarm/guarded_stream.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p {
namespace {

using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;
using DialWake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The completion of every task the swarm spawns: a task that throws is logged,
// never silently lost.
struct LogTaskFailure {
  void operator()(std::exception_ptr e) const;
};

void LogTaskFailure::operator()(std::exception_ptr e) const {
  // A null exception_ptr means the task completed normally, so nothing is printed.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "[P2P] connection task failed: {}\n", ex.what());
  } catch (...) {
    fmt::print(stderr, "[P2P] connection task failed\n");
  }
}

constexpr LogTaskFailure log_task_failure{};

}  // namespace

struct Swarm::Core : std::enable_shared_from_this<Core> {
  // One connection in the table, shared by its three tasks and by stream guards, so it stays valid
  // after watch_closed erases it from the table.
  struct Entry {
    Entry(asio::strand<asio::any_io_executor> strand) : idle_timer(std::move(strand)) {}
    ConnectionId id = 0;
    PeerId peer;
    ConnectedPoint endpoint;
    std::shared_ptr<Connection> connection;
    // Guarded by Core::mutex.
    std::size_t active_streams = 0;
    // Inbound streams admitted and not yet released; accept_streams caps this at
    // max_inbound_streams_per_connection.
    std::size_t inbound_streams = 0;
    // Time the last stream was released; it starts at creation, so a connection that never carries
    // a stream is closed after one timeout.
    Clock::time_point idle_since = Clock::now();
    // Set by disconnect or close before they close the connection, so watch_closed reports no
    // error cause.
    bool closed_on_request = false;
    // Set by watch_idle before it closes the connection, so the close is reported as
    // KeepAliveTimeout.
    bool closed_idle = false;
    // Set by watch_closed once the entry is out of the table, though guards may still hold it.
    bool gone = false;
    // Used on the strand only.
    asio::steady_timer idle_timer;
  };

  // One dial shared by every connect call for the same peer; error stays empty when the dial
  // connected.
  struct PendingDial {
    std::vector<std::shared_ptr<DialWake>> waiters;
    std::optional<DialError> error;
  };

  Core(asio::any_io_executor ex, Keypair id, std::unique_ptr<QuicTransport> t, SwarmConfig c,
       EventSink<SwarmEvent> sink)
      : executor(ex),
        strand(asio::make_strand(ex)),
        identity(std::move(id)),
        transport(std::move(t)),
        config(c),
        events(std::move(sink)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  Keypair identity;
  std::unique_ptr<QuicTransport> transport;
  SwarmConfig config;
  EventSink<SwarmEvent> events;

  // Guards every field below as well as the Entry fields marked as guarded by it.
  mutable std::mutex mutex;
  bool closed = false;
  // True once the accept loop has started, so later listeners start no second loop.
  bool accepting = false;
  ConnectionId next_connection_id = 1;
  ListenerId next_listener_id = 1;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Entry>>> connections;
  std::map<std::string, StreamHandler> handlers;
  std::vector<ConnectionObserver*> observers;
  // Notifications under way; removing an observer waits for them to end.
  std::size_t notifying = 0;
  std::condition_variable notified;
  // Set once by the owning Swarm before the core is shared.
  std::weak_ptr<Host> handle;
  // Addresses of outbound connections, bounded by max_address_book_peers and
  // max_addresses_per_peer; connect appends them to the caller's addresses.
  std::unordered_map<PeerId, std::vector<Multiaddr>> address_book;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> pending_dials;
  std::vector<std::pair<ListenerId, Multiaddr>> listen_addrs;
  std::vector<Multiaddr> external_addrs;

  void emit(SwarmEvent e) {
    if (events) events(std::move(e));
  }

  ConnectionId allocate_connection_id() {
    std::lock_guard lock(mutex);
    return next_connection_id++;
  }

  // Calls `call` on every observer. An observer removed meanwhile is still
  // alive until this returns, since its removal waits for it.
  template <class Call>
  void notify_observers(Call call) {
    // The callbacks run on a copy and outside the mutex, so changes to the list during them leave
    // this loop alone; notifying counts this pass for remove_observer.
    std::vector<ConnectionObserver*> snapshot;
    {
      std::lock_guard lock(mutex);
      snapshot = observers;
      ++notifying;
    }
    for (auto* o : snapshot) call(*o);
    std::lock_guard lock(mutex);
    if (--notifying == 0) notified.notify_all();
  }

  // Removes `observer` (every observer when null) and waits until no
  // notification can still reach it.
  void remove_observer(ConnectionObserver* observer) {
    std::unique_lock lock(mutex);
    if (observer) std::erase(observers, observer);
    else observers.clear();
    // Also waits for passes whose snapshot was taken before the removal and may still include the
    // observer.
    notified.wait(lock, [&] { return notifying == 0; });
  }

  // Returns the first entry that watch_closed has not removed and whose connection is still open,
  // or null when the peer has none.
  std::shared_ptr<Entry> open_connection_to(const PeerId& peer) const {
    std::lock_guard lock(mutex);
    auto it = connections.find(peer);
    if (it == connections.end()) return nullptr;
    for (const auto& e : it->second) {
      if (!e->gone && !e->connection->is_closed()) return e;
    }
    return nullptr;
  }

  // Called with the mutex held.
  void remember_address(const PeerId& peer, const Multiaddr& addr) {
    auto it = address_book.find(peer);
    if (it == address_book.end()) {
      // The book is an unordered_map, so the peer evicted to make room is an arbitrary one, not
      // the oldest.
      if (address_book.size() >= config.max_address_book_peers) address_book.erase(address_book.begin());
      it = address_book.emplace(peer, std::vector<Multiaddr>{}).first;
    }
    auto& list = it->second;
    // A known address keeps its place; when the list is full a new one drops the oldest, e.g. with
    // a cap of 4 a fifth address evicts the first.
    if (std::find(list.begin(), list.end(), addr) != list.end()) return;
    if (list.size() >= config.max_addresses_per_peer) list.erase(list.begin());
    list.push_back(addr);
  }

  // Counts one stream that keeps `entry` from going idle, until released.
  std::shared_ptr<void> keep_alive_guard(const std::shared_ptr<Entry>& entry) {
    {
      std::lock_guard lock(mutex);
      ++entry->active_streams;
    }
    auto self = shared_from_this();
    // The pointer owns no object; its deleter is the release, and it captures self and entry so
    // both stay alive as long as any copy of the guard does.
    return std::shared_ptr<void>(entry.get(), [self, entry](void*) {
      bool now_idle = false;
      {
        std::lock_guard lock(self->mutex);
        if (--entry->active_streams == 0) {
          // Written under the mutex because watch_idle reads it there and measures the timeout
          // from this moment.
          entry->idle_since = Clock::now();
          now_idle = true;
        }
      }
      // The idle watch sleeps without a deadline while streams are open.
      if (now_idle) asio::post(self->strand, [entry] { entry->idle_timer.cancel(); });
    });
  }

  // Gives back the place of an admitted inbound stream (admission counts it).
  std::shared_ptr<void> inbound_slot_guard(const std::shared_ptr<Entry>& entry) {
    auto self = shared_from_this();
    // Only decrements: accept_streams increments before the guard exists, so a refused stream
    // never holds one.
    return std::shared_ptr<void>(entry.get(), [self, entry](void*) {
      std::lock_guard lock(self->mutex);
      --entry->inbound_streams;
    });
  }

  // Runs on the strand. Takes the connection into the table, or refuses it.
  std::expected<std::shared_ptr<Entry>, std::string> establish(std::shared_ptr<Connection> conn,
                                                               ConnectedPoint endpoint, ConnectionId id) {
    // The idle timer is bound to the strand, where watch_idle waits on it and keep-alive releases
    // post their cancel.
    auto entry = std::make_shared<Entry>(strand);
    entry->id = id;
    entry->peer = conn->remote_peer();
    entry->endpoint = std::move(endpoint);
    entry->connection = conn;
    std::size_t established = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        conn->close(0, "shutting down");
        return std::unexpected(std::string("the swarm is closed"));
      }
      // operator[] adds an empty list for a new peer; with a limit of zero it is still empty when
      // refused, so it is erased to keep empty lists out of the table.
      auto& list = connections[entry->peer];
      if (list.size() >= config.max_connections_per_peer) {
        if (list.empty()) connections.erase(entry->peer);
        conn->close(0, "connection limit");
        return std::unexpected(fmt::format("{} connections to {} already open", config.max_connections_per_peer,
                                           entry->peer));
      }
      list.push_back(entry);
      // Counts this connection too, e.g. 2 when a second connection to the same peer joins.
      established = list.size();
      if (entry->endpoint.direction == Direction::Outbound) {
        // Only outbound connections feed the address book, and the address is stored without its
        // peer id part.
        remember_address(entry->peer, entry->endpoint.address.without_peer_id());
      }
    }
    // Events and observers run after the mutex is released, so a callback that takes it does not
    // deadlock.
    emit(ConnectionEstablished{entry->peer, id, entry->endpoint, established});
    notify_observers([&](ConnectionObserver& o) {
      o.on_connection_established(entry->peer, entry->endpoint.address, entry->endpoint.direction);
    });
    auto self = shared_from_this();
    // All three tasks hold the entry and the core; watch_closed is the one that removes the entry
    // from the table.
    asio::co_spawn(strand, self->accept_streams(entry), log_task_failure);
    asio::co_spawn(strand, self->watch_closed(entry), log_task_failure);
    asio::co_spawn(strand, self->watch_idle(entry), log_task_failure);
    return entry;
  }

  asio::awaitable<void> accept_connections() {
    auto self = shared_from_this();
    for (;;) {
      auto r = co_await transport->accept();
      {
        std::lock_guard lock(mutex);
        // Checked after each accept, so after close() the loop ends at its next result instead of
        // handling it.
        if (closed) co_return;
      }
      // An id is spent on failures too, so every IncomingConnectionError carries its own id.
      const ConnectionId id = allocate_connection_id();
      if (!r) {
        emit(IncomingConnectionError{id, {}, {}, {IncomingErrorKind::Transport, r.error().message}});
        // With no listen address left the transport has nothing to accept on, so the loop ends
        // instead of spinning on errors; accepting stays true.
        if (transport->listen_addresses().empty()) co_return;
        continue;
      }
      auto conn = *r;
      emit(IncomingConnection{id, conn->local_address(), conn->remote_address()});
      auto e = establish(conn, ConnectedPoint{Direction::Inbound, conn->remote_address(), conn->local_address()}, id);
      if (!e) {
        emit(IncomingConnectionError{id, conn->local_address(), conn->remote_address(),
                                     {IncomingErrorKind::ConnectionLimit, e.error()}});
      }
    }
  }

  // Runs on the strand. Dials the addresses in turn until one connects.
  asio::awaitable<std::expected<std::shared_ptr<Entry>, DialError>> dial_addresses(std::vector<Multiaddr> addrs,
                                                                                 std::optional<PeerId> peer,
                                                                                 ConnectionId id) {
    auto self = shared_from_this();
    // This is the error returned when addrs is empty.
    DialError last{DialErrorKind::NoAddresses, ""};
    for (const auto& addr : addrs) {
      auto r = co_await transport->dial(addr, peer);
      if (!r) {
        last = {DialErrorKind::Transport, fmt::format("{}: {}", addr, r.error().message)};
        continue;
      }
      auto conn = *r;
      // The identity the connection proved is compared with the expected peer; a mismatch closes
      // it and tries the next address.
      if (peer && conn->remote_peer() != *peer) {
        conn->close(0, "unexpected peer id");
        last = {DialErrorKind::WrongPeerId, fmt::format("{}: expected {}, got {}", addr, *peer, conn->remote_peer())};
        continue;
      }
      auto e = establish(conn, ConnectedPoint{Direction::Outbound, addr, conn->local_address()}, id);
      if (e) co_return *e;
      last = {DialErrorKind::ConnectionLimit, e.error()};
      // A refusal by establish ends the loop, since the limit or the closed swarm would refuse
      // every further address as well.
      break;
    }
    emit(OutgoingConnectionError{id, peer, last});
    co_return std::unexpected(last);
  }

  asio::awaitable<void> accept_streams(std::shared_ptr<Entry> entry) {
    auto self = shared_from_this();
    for (;;) {
      // A failed accept means the connection is over; watch_closed does the cleanup.
      auto s = co_await entry->connection->accept_stream();
      if (!s) co_return;
      bool admitted = false;
      {
        std::lock_guard lock(mutex);
        if (entry->inbound_streams < config.max_inbound_streams_per_connection) {
          ++entry->inbound_streams;
          admitted = true;
        }
      }
      // A refused stream is reset at once and the loop goes on, so the peer learns of the refusal
      // and accepting continues.
      if (!admitted) {
        fmt::print(stderr, "[P2P] refusing a stream from {}: {} inbound streams already open\n", entry->peer,
                   config.max_inbound_streams_per_connection);
        (*s)->reset();
        continue;
      }
      // The stream holds both guards, so its end gives back the keep-alive count and the inbound
      // slot.
      auto stream = std::make_unique<GuardedStream>(std::move(*s), keep_alive_guard(entry), inbound_slot_guard(entry));
      // Each stream is served on the executor rather than the strand, so a slow handler does not
      // hold up the connection's tasks.
      asio::co_spawn(executor, self->serve_inbound(entry, std::move(stream)), log_task_failure);
    }
  }

  asio::awaitable<void> serve_inbound(std::shared_ptr<Entry> entry, std::unique_ptr<Stream> stream) {
    std::vector<std::string> protocols;
    {
      std::lock_guard lock(mutex);
      // Names are copied so negotiation runs without the mutex; a handler registered after this
      // point is not offered on this stream.
      for (const auto& [name, handler] : handlers) protocols.push_back(name);
    }
    StreamDeadline deadline(executor, *stream, config.negotiation_timeout);
    auto agreed = co_await multistream::accept_protocol(*stream, protocols);
    deadline.disarm();
    if (!agreed) {
      // The peer gave up, stalled, or never proposed anything we speak.
      stream->reset();
      co_return;
    }
    StreamHandler handler;
    {
      std::lock_guard lock(mutex);
      // Looked up again by name because the map may change during negotiation; a handler set to an
      // empty function counts as none.
      if (auto it = handlers.find(*agreed); it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      stream->reset();
      co_return;
    }
    // A named value, not a braced temporary: g++ 12 destroys a braced
    // temporary argument of a coroutine twice.
    InboundStream inbound{entry->peer, entry->endpoint.address, std::move(*agreed), std::move(stream)};
    co_await handler(std::move(inbound));
  }

  asio::awaitable<void> watch_closed(std::shared_ptr<Entry> entry) {
    auto self = shared_from_this();
    // Resumes only when the connection ends, whatever closed it.
    std::string reason = co_await entry->connection->wait_closed();
    std::size_t remaining = 0;
    std::optional<ConnectionError> cause;
    {
      std::lock_guard lock(mutex);
      entry->gone = true;
      auto it = connections.find(entry->peer);
      if (it != connections.end()) {
        std::erase(it->second, entry);
        remaining = it->second.size();
        if (it->second.empty()) connections.erase(it);
      }
      // The cause stays empty for a requested close, which lets ConnectionClosed tell a deliberate
      // close from an error.
      if (entry->closed_idle) {
        cause = ConnectionError{ConnectionErrorKind::KeepAliveTimeout, ""};
      } else if (!entry->closed_on_request) {
        cause = ConnectionError{ConnectionErrorKind::Io, reason};
      }
    }
    // Wakes watch_idle, which then sees gone and ends.
    entry->idle_timer.cancel();
    emit(ConnectionClosed{entry->peer, entry->id, entry->endpoint, remaining, cause});
    notify_observers(
        [&](ConnectionObserver& o) { o.on_connection_closed(entry->peer, entry->endpoint.address, remaining); });
  }

  asio::awaitable<void> watch_idle(std::shared_ptr<Entry> entry) {
    auto self = shared_from_this();
    for (;;) {
      Clock::time_point deadline;
      {
        std::lock_guard lock(mutex);
        if (entry->gone) co_return;
        // While streams are open the deadline is time_point::max, so only the last release's
        // cancel ends the wait. Example: with a 30 s timeout and the last stream released at t,
        // the timer fires at t+30 s; if a stream opened meanwhile, the recheck finds
        // active_streams above zero.
        deadline = entry->active_streams == 0 ? entry->idle_since + config.idle_connection_timeout
                                              : Clock::time_point::max();
        if (Clock::now() >= deadline) {
          entry->closed_idle = true;
          break;
        }
      }
      entry->idle_timer.expires_at(deadline);
      // A fire and a cancel both loop back to recompute the deadline, so the wait's result is
      // ignored.
      co_await entry->idle_timer.async_wait(as_tuple(asio::use_awaitable));
    }
    // The close reaches watch_closed, which reports KeepAliveTimeout because closed_idle is set.
    entry->connection->close(0, "idle");
  }

  // Waits for a connection to `peer`, dialing it unless a dial is under way.
  asio::awaitable<std::expected<std::shared_ptr<Entry>, DialError>> connect(PeerId peer,
                                                                           std::vector<Multiaddr> given) {
    auto self = shared_from_this();
    // Capacity one lets finish_dial's try_send store the wake even before this coroutine starts
    // waiting.
    auto wake = std::make_shared<DialWake>(executor, 1);
    std::shared_ptr<PendingDial> pending;
    bool start = false;
    std::vector<Multiaddr> addrs;
    {
      std::lock_guard lock(mutex);
      if (closed) co_return std::unexpected(DialError{DialErrorKind::Aborted, "the swarm is closed"});
      // The first caller for a peer creates the shared dial and starts it; later callers only add
      // their wake to it.
      auto& slot = pending_dials[peer];
      if (!slot) {
        slot = std::make_shared<PendingDial>();
        start = true;
      }
      pending = slot;
      pending->waiters.push_back(wake);
      if (start) {
        // Only the starter's addresses are used; addresses given by callers who join the dial
        // later are dropped.
        addrs = std::move(given);
        if (auto it = address_book.find(peer); it != address_book.end()) {
          addrs.insert(addrs.end(), it->second.begin(), it->second.end());
        }
      }
    }
    if (start) {
      std::vector<Multiaddr> dialable;
      for (auto& a : addrs) {
        if (!transport->can_dial(a)) continue;
        // Duplicates are removed after stripping the peer id, so one address given with and
        // without it is dialed once.
        auto bare = a.without_peer_id();
        if (std::find(dialable.begin(), dialable.end(), bare) == dialable.end()) dialable.push_back(std::move(bare));
      }
      if (dialable.empty()) {
        // finish_dial wakes this caller's own channel too, so the await below returns at once with
        // the error.
        finish_dial(peer, pending, DialError{DialErrorKind::NoAddresses, fmt::format("no address known for {}", peer)});
      } else {
        const ConnectionId id = allocate_connection_id();
        emit(Dialing{peer, id});
        // The dial runs as its own detached task, so it continues even if the waiting coroutines
        // go away.
        asio::co_spawn(strand, dial_task(std::move(dialable), peer, id, pending), log_task_failure);
      }
    }
    co_await wake->async_receive(as_tuple(asio::use_awaitable));
    // Success is judged by the table, not the dial result: any open connection to the peer counts,
    // and one that closed before this check yields the Aborted error below.
    if (auto entry = open_connection_to(peer)) co_return entry;
    std::lock_guard lock(mutex);
    co_return std::unexpected(pending->error.value_or(DialError{DialErrorKind::Aborted, "connection closed"}));
  }

  asio::awaitable<void> dial_task(std::vector<Multiaddr> addrs, std::optional<PeerId> peer, ConnectionId id,
                                  std::shared_ptr<PendingDial> pending) {
    auto self = shared_from_this();
    auto r = co_await dial_addresses(std::move(addrs), peer, id);
    // pending is null for Swarm::dial, whose outcome is reported only through events; when pending
    // is set the call came from connect, which always passes a peer.
    if (pending) finish_dial(*peer, pending, r ? std::nullopt : std::optional<DialError>(r.error()));
  }

  void finish_dial(const PeerId& peer, const std::shared_ptr<PendingDial>& pending, std::optional<DialError> error) {
    std::vector<std::shared_ptr<DialWake>> waiters;
    {
      std::lock_guard lock(mutex);
      pending->error = std::move(error);
      // Waiters are taken under the mutex and woken after it, and the map entry is removed only
      // while it still holds this dial.
      waiters = std::move(pending->waiters);
      pending->waiters.clear();
      if (auto it = pending_dials.find(peer); it != pending_dials.end() && it->second == pending) {
        pending_dials.erase(it);
      }
    }
    // With capacity one try_send never blocks, and each waiter receives one wake.
    for (auto& w : waiters) w->try_send(asio::error_code{}, true);
  }
};

// Builds the core, then a second Swarm on the same core for the handle to point to; that face has
// no shared_, so its destructor only drops its reference to the core.
Swarm::Swarm(asio::any_io_executor executor, Keypair identity, std::unique_ptr<QuicTransport> transport,
             SwarmConfig config, EventSink<SwarmEvent> events)
    : core_(std::make_shared<Core>(std::move(executor), std::move(identity), std::move(transport), config,
                                   std::move(events))),
      shared_(new Swarm(Shared{}, core_)) {
  core_->handle = shared_;
}

Swarm::Swarm(Shared, std::shared_ptr<Core> core) : core_(std::move(core)) {}

Swarm::~Swarm() {
  // The shared face returns here, so only the primary object closes the swarm.
  if (!shared_) return;
  close();
  // The core may outlive this object while its tasks wind down; it calls no
  // observer from now on, so that observers that go later (and can no longer
  // reach this object to remove themselves) are never called.
  core_->remove_observer(nullptr);
}

std::expected<ListenerId, ListenError> Swarm::listen_on(const Multiaddr& address) {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) return std::unexpected(ListenError{ListenErrorKind::Closed, "the swarm is closed"});
  }
  // can_dial also serves as the check that the transport supports the address.
  if (!c.transport->can_dial(address)) {
    return std::unexpected(ListenError{ListenErrorKind::UnsupportedAddress, address.to_string()});
  }
  auto r = c.transport->listen(address);
  if (!r) return std::unexpected(ListenError{ListenErrorKind::Transport, r.error().message});
  ListenerId id = 0;
  bool start_accepting = false;
  {
    std::lock_guard lock(c.mutex);
    id = c.next_listener_id++;
    for (const auto& a : *r) c.listen_addrs.emplace_back(id, a);
    // std::exchange starts the accept loop only for the first listener.
    start_accepting = !std::exchange(c.accepting, true);
  }
  for (const auto& a : *r) c.emit(NewListenAddr{id, a});
  c.notify_observers([](ConnectionObserver& o) { o.on_listen_addresses_changed(); });
  if (start_accepting) asio::co_spawn(c.strand, c.accept_connections(), log_task_failure);
  return id;
}

std::expected<ConnectionId, DialError> Swarm::dial(const Multiaddr& address) {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) return std::unexpected(DialError{DialErrorKind::Aborted, "the swarm is closed"});
  }
  if (!c.transport->can_dial(address)) {
    return std::unexpected(DialError{DialErrorKind::UnsupportedAddress, address.to_string()});
  }
  auto peer = address.peer_id();
  // An address naming this node is refused before any id is spent or event emitted.
  if (peer && *peer == c.identity.peer_id()) {
    return std::unexpected(DialError{DialErrorKind::LocalPeerId, address.to_string()});
  }
  const ConnectionId id = c.allocate_connection_id();
  c.emit(Dialing{peer, id});
  // Without a PendingDial this dial is not shared with connect calls and wakes no one.
  asio::co_spawn(c.strand, c.dial_task(std::vector<Multiaddr>{address}, peer, id, nullptr), log_task_failure);
  return id;
}

bool Swarm::disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Core::Entry>> entries;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->connections.find(peer);
    // Lists are erased once empty, so a peer found here has at least one entry.
    if (it == core_->connections.end()) return false;
    entries = it->second;
    // Marked before closing so watch_closed reports these closes without a cause.
    for (auto& e : entries) e->closed_on_request = true;
  }
  for (auto& e : entries) e->connection->close(0, "closed on request");
  return !entries.empty();
}

void Swarm::add_external_address(const Multiaddr& address) {
  std::lock_guard lock(core_->mutex);
  auto& list = core_->external_addrs;
  // Duplicates are ignored; the list has no size bound.
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

std::vector<Multiaddr> Swarm::external_addresses() const {
  std::lock_guard lock(core_->mutex);
  return core_->external_addrs;
}

void Swarm::close() {
  auto& c = *core_;
  std::vector<std::shared_ptr<Core::Entry>> entries;
  std::vector<std::pair<ListenerId, Multiaddr>> expired;
  {
    std::lock_guard lock(c.mutex);
    // A second call, including the one from the destructor, returns here.
    if (std::exchange(c.closed, true)) return;
    for (auto& [peer, list] : c.connections) {
      for (auto& e : list) {
        e->closed_on_request = true;
        entries.push_back(e);
      }
    }
    expired = std::exchange(c.listen_addrs, {});
  }
  for (auto& e : entries) e->connection->close(0, "shutting down");
  c.transport->close();
  // Observers are not told: every connection closes with the addresses, so
  // there is no peer left to tell of them.
  for (auto& [id, a] : expired) c.emit(ExpiredListenAddr{id, a});
}

const PeerId& Swarm::local_peer_id() const { return core_->identity.peer_id(); }
const Keypair& Swarm::identity() const { return core_->identity; }
asio::any_io_executor Swarm::executor() const { return core_->executor; }

void Swarm::set_stream_handler(std::string protocol, StreamHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->handlers[std::move(protocol)] = std::move(handler);
}

std::vector<std::string> Swarm::supported_protocols() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> out;
  for (const auto& [name, handler] : core_->handlers) out.push_back(name);
  return out;
}

void Swarm::add_connection_observer(ConnectionObserver* observer) {
  std::lock_guard lock(core_->mutex);
  core_->observers.push_back(observer);
}

void Swarm::remove_connection_observer(ConnectionObserver* observer) {
  if (observer) core_->remove_observer(observer);
}

std::weak_ptr<Host> Swarm::handle() const { return core_->handle; }

asio::awaitable<std::expected<std::unique_ptr<Stream>, StreamOpenError>> Swarm::new_stream(
    PeerId peer, std::string protocol, std::vector<Multiaddr> addresses) {
  auto core = core_;
  using Kind = StreamOpenError::Kind;
  // A stream to this node itself is refused as a failed dial.
  if (peer == core->identity.peer_id()) co_return std::unexpected(StreamOpenError{Kind::DialFailed, "local peer id"});
  auto entry = core->open_connection_to(peer);
  if (!entry) {
    auto r = co_await core->connect(peer, std::move(addresses));
    if (!r) co_return std::unexpected(StreamOpenError{Kind::DialFailed, debug_text(r.error())});
    entry = *r;
  }
  // Counted before it opens, so the connection cannot go idle underneath.
  auto guard = core->keep_alive_guard(entry);
  auto raw = co_await entry->connection->open_stream();
  if (!raw) co_return std::unexpected(StreamOpenError{Kind::Io, fmt::format("{}", raw.error())});
  auto stream = std::make_unique<GuardedStream>(std::move(*raw), std::move(guard), nullptr);
  // Only negotiation is timed; on the error returns the destructor disarms the deadline.
  StreamDeadline deadline(core->executor, *stream, core->config.negotiation_timeout);
  // A single proposal: the peer either agrees to this protocol or answers that it is not
  // supported.
  const std::string proposals[] = {protocol};
  auto agreed = co_await multistream::select_protocol(*stream, proposals);
  if (!agreed) {
    if (agreed.error().kind == multistream::MultistreamErrorKind::NotSupported) {
      co_return std::unexpected(StreamOpenError{Kind::ProtocolNotSupported, protocol});
    }
    // expired() separates a reset by the deadline from other negotiation failures.
    co_return std::unexpected(StreamOpenError{
        Kind::Io, deadline.expired() ? std::string("protocol negotiation timed out") : multistream::to_string(agreed.error())});
  }
  // Disarmed before the stream is handed over, so it cannot be reset later while the caller uses
  // it.
  deadline.disarm();
  co_return std::unique_ptr<Stream>(std::move(stream));
}

void Swarm::ignore_for_keep_alive(Stream& stream) {
  // Streams not made by this swarm have no keep-alive guard and are left alone.
  if (auto* guarded = dynamic_cast<GuardedStream*>(&stream)) guarded->release_keep_alive();
}

bool Swarm::is_connected(const PeerId& peer) const { return core_->open_connection_to(peer) != nullptr; }

// Unlike is_connected, this also lists peers whose connections have closed but have not yet been
// removed by watch_closed.
std::vector<PeerId> Swarm::connected_peers() const {
  std::lock_guard lock(core_->mutex);
  std::vector<PeerId> out;
  for (const auto& [peer, list] : core_->connections) {
    if (!list.empty()) out.push_back(peer);
  }
  return out;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Multiaddr> out;
  for (const auto& [id, a] : core_->listen_addrs) out.push_back(a);
  return out;
}

}  // namespace p2p
