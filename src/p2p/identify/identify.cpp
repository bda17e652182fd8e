/*
 * Runs the identify exchange over the host. On each new connection it asks the peer for its
 * information, it answers peers that ask with ours, and when our listen addresses change it pushes
 * ours to peers that announced the push protocol. All handlers and spawned tasks share one State
 * through a shared_ptr, so they may finish after the Identify object is gone. The peer table holds
 * one entry per connected peer and is guarded by a single mutex. Results and failures leave as
 * events.
 */
#include "p2p/identify/identify.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <mutex>
#include <unordered_map>

#include "p2p/io/length_prefixed.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p {

struct Identify::State {
  // A connected peer. Entries live while the peer has a connection, so the
  // table is bounded by the swarm's connections.
  struct Peer {
    Multiaddr remote_address;  // of its latest connection; how we see it
    // Stays empty until the peer's first answer arrives. Until then, pushes without a key are
    // refused.
    std::optional<IdentifyInfo> info;
  };

  // The host is kept only as a weak handle, while the executor and our public key are stored by
  // value.
  State(Host& h, IdentifyConfig c, EventSink<IdentifyEvent> e)
      : host(h.handle()),
        executor(h.executor()),
        public_key(h.identity().public_key()),
        config(std::move(c)),
        events(std::move(e)) {}

  // Tasks may outlive the host: each locks the handle for what it does, and
  // stops when the host is gone.
  std::weak_ptr<Host> host;
  asio::any_io_executor executor;
  PublicKey public_key;
  IdentifyConfig config;
  EventSink<IdentifyEvent> events;
  // Guards `peers`, which connection callbacks and spawned tasks both touch.
  mutable std::mutex mutex;
  std::unordered_map<PeerId, Peer> peers;

  // Events are dropped when no sink was given.
  void emit(IdentifyEvent e) {
    if (events) events(std::move(e));
  }

  // Listen addresses and protocols stay empty once the host is gone. The observed address is set
  // only when one is known.
  IdentifyInfo local_info(const Multiaddr& observed) const {
    IdentifyInfo info;
    info.public_key = public_key;
    info.protocol_version = config.protocol_version;
    info.agent_version = config.agent_version;
    if (auto h = host.lock()) {
      info.listen_addrs = h->listen_addresses();
      info.protocols = h->supported_protocols();
    }
    if (!observed.empty()) info.observed_addr = observed;
    return info;
  }

  // Prints the failure on standard error and also emits it. A failure to open the asking stream in
  // ask is emitted without this line.
  void fail(const PeerId& peer, std::string message) {
    fmt::print(stderr, "[P2P] identify with {} failed: {}\n", peer, message);
    emit(IdentifyError{peer, std::move(message)});
  }

  // Reads one identify message, whole or an update, and checks that any key
  // it carries is the one the connection's handshake proved.
  asio::awaitable<std::expected<IdentifyUpdate, std::string>> read_update(Stream& stream, const PeerId& peer) {
    // An error here is a read or size failure; an empty result means the stream closed before any
    // message arrived.
    auto message = co_await read_length_prefixed(stream, kMaxIdentifyMessageBytes);
    if (!message) co_return std::unexpected(fmt::format("{}", message.error()));
    if (!*message) co_return std::unexpected(std::string("the stream ended without a message"));
    auto update = decode_identify_update(**message);
    if (!update) co_return std::unexpected(update.error());
    // A key is optional in an update. When one is present, the peer id derived from it must equal
    // the connection's id.
    if (update->public_key && PeerId::from_public_key(*update->public_key) != peer) {
      co_return std::unexpected(std::string("the identify public key does not match the peer id"));
    }
    co_return std::move(*update);
  }

  // Writes our information for a peer we see on `observed` and closes our
  // half; resets the stream when that fails.
  asio::awaitable<std::expected<void, std::string>> write_info(Stream& stream, const Multiaddr& observed) {
    const auto bytes = encode_identify(local_info(observed));
    auto written = co_await write_length_prefixed(stream, bytes);
    // Our half is closed only after the message has been written. A failure at either step resets
    // the stream.
    if (written) written = co_await stream.close_write();
    if (!written) {
      stream.reset();
      co_return std::unexpected(fmt::format("{}", written.error()));
    }
    co_return std::expected<void, std::string>{};
  }

  // Merges `update` into what we know of `peer`; the result, or nothing when
  // there is no whole picture to merge into (the peer has gone, or an update
  // without a key came before its first answer).
  std::optional<IdentifyInfo> learn(const PeerId& peer, IdentifyUpdate update) {
    // Takes the lock itself, so a caller must not already hold the mutex.
    std::lock_guard lock(mutex);
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    auto& known = it->second.info;
    // A first picture must carry a key. Only then is the entry started empty and the update
    // applied to it.
    if (!known) {
      if (!update.public_key) return std::nullopt;
      known.emplace();
    }
    apply_update(*known, std::move(update));
    // Returns a copy, so the event can be sent after the lock is released.
    return *known;
  }

  static asio::awaitable<void> ask(std::shared_ptr<State> self, PeerId peer) {
    auto host = self->host.lock();
    if (!host) co_return;
    auto opened = co_await host->new_stream(peer, std::string(kIdentifyProtocol));
    if (!opened) {
      self->emit(IdentifyError{peer, opened.error().message});
      co_return;
    }
    auto& stream = **opened;
    StreamDeadline deadline(co_await asio::this_coro::executor, stream, self->config.timeout);
    // We send nothing on this stream.
    (void)co_await stream.close_write();
    auto update = co_await self->read_update(stream, peer);
    // A full answer must carry a key, unlike a push, because it starts the peer's picture.
    if (update && !update->public_key) update = std::unexpected(std::string("identify message without a public key"));
    if (!update) {
      self->fail(peer, deadline.expired() ? std::string("timed out") : update.error());
      stream.reset();
      co_return;
    }
    IdentifyInfo info;
    // The answer replaces any earlier information instead of merging into it.
    apply_update(info, *update);
    {
      std::lock_guard lock(self->mutex);
      // The entry may have been erased if the peer disconnected in the meantime. Nothing is then
      // stored, but the event still goes out.
      if (auto it = self->peers.find(peer); it != self->peers.end()) it->second.info = info;
    }
    self->emit(IdentifyReceived{peer, std::move(info)});
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> self, InboundStream in) {
    // The asker's address as we see it becomes its observed address. A failed write emits nothing;
    // only a success emits IdentifySent.
    StreamDeadline deadline(co_await asio::this_coro::executor, *in.stream, self->config.timeout);
    auto sent = co_await self->write_info(*in.stream, in.remote_address);
    if (sent) self->emit(IdentifySent{in.peer});
  }

  static asio::awaitable<void> push(std::shared_ptr<State> self, PeerId peer, Multiaddr observed) {
    // A push never dials: a peer that has gone learns our addresses anew.
    auto host = self->host.lock();
    if (!host || !host->is_connected(peer)) co_return;
    auto opened = co_await host->new_stream(peer, std::string(kIdentifyPushProtocol));
    if (!opened) {
      self->fail(peer, "push: " + opened.error().message);
      co_return;
    }
    StreamDeadline deadline(co_await asio::this_coro::executor, **opened, self->config.timeout);
    auto sent = co_await self->write_info(**opened, observed);
    if (!sent) {
      self->fail(peer, "push: " + (deadline.expired() ? std::string("timed out") : sent.error()));
      co_return;
    }
    self->emit(IdentifyPushed{peer});
  }

  static asio::awaitable<void> receive_push(std::shared_ptr<State> self, InboundStream in) {
    StreamDeadline deadline(co_await asio::this_coro::executor, *in.stream, self->config.timeout);
    auto update = co_await self->read_update(*in.stream, in.peer);
    if (!update) {
      self->fail(in.peer, deadline.expired() ? std::string("timed out") : update.error());
      in.stream->reset();
      co_return;
    }
    // A push merges into the known picture instead of replacing it.
    auto info = self->learn(in.peer, std::move(*update));
    if (!info) {
      self->fail(in.peer, "a push without a public key came before the peer's identify answer");
      in.stream->reset();
      co_return;
    }
    self->emit(IdentifyReceived{in.peer, std::move(*info)});
  }
};

// Both protocol handlers capture the shared state, not this object, so a stream handled later
// still reaches a live State.
Identify::Identify(Host& host, IdentifyConfig config, EventSink<IdentifyEvent> events)
    : state_(std::make_shared<State>(host, std::move(config), std::move(events))) {
  host.set_stream_handler(std::string(kIdentifyProtocol),
                          [state = state_](InboundStream in) { return State::answer(state, std::move(in)); });
  host.set_stream_handler(std::string(kIdentifyPushProtocol),
                          [state = state_](InboundStream in) { return State::receive_push(state, std::move(in)); });
  // The destructor removes this observer again, but only while the host still exists.
  host.add_connection_observer(this);
}

Identify::~Identify() {
  if (auto host = state_->host.lock()) host->remove_connection_observer(this);
}

IdentifyInfo Identify::local_info(const Multiaddr& observed) const { return state_->local_info(observed); }

std::optional<IdentifyInfo> Identify::peer_info(const PeerId& peer) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->peers.find(peer);
  if (it == state_->peers.end()) return std::nullopt;
  return it->second.info;
}

void Identify::on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction) {
  {
    std::lock_guard lock(state_->mutex);
    // operator[] creates the entry on a first connection. On later connections it only updates the
    // address and keeps any info already learned.
    state_->peers[peer].remote_address = remote_address;
  }
  // Every new connection starts a fresh ask, including a second connection to a peer already
  // identified.
  asio::co_spawn(state_->executor, State::ask(state_, peer), asio::detached);
}

void Identify::on_connection_closed(const PeerId& peer, const Multiaddr&, std::size_t remaining) {
  // `remaining` counts the peer's other open connections. The entry is erased only with the last
  // one, so closing one of two keeps it.
  if (remaining > 0) return;
  std::lock_guard lock(state_->mutex);
  state_->peers.erase(peer);
}

void Identify::on_listen_addresses_changed() {
  std::vector<std::pair<PeerId, Multiaddr>> targets;
  {
    std::lock_guard lock(state_->mutex);
    // Only peers whose answer listed the push protocol are pushed to. Each gets the address of its
    // latest connection as its observed address.
    for (const auto& [peer, known] : state_->peers) {
      if (!known.info) continue;
      const auto& protocols = known.info->protocols;
      if (std::find(protocols.begin(), protocols.end(), kIdentifyPushProtocol) == protocols.end()) continue;
      targets.emplace_back(peer, known.remote_address);
    }
  }
  // The targets were collected under the lock, and the tasks are spawned after it is released.
  for (auto& [peer, observed] : targets) {
    asio::co_spawn(state_->executor, State::push(state_, std::move(peer), std::move(observed)), asio::detached);
  }
}

}  // namespace p2p
