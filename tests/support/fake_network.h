#pragma once

// In-process hosts joined by in-memory pipes, for driving protocol behaviours
// (Kademlia, relay) across many nodes without sockets. A host is reachable by
// its one address; a stream to a peer that is not yet connected "dials" it
// only when that address is among the addresses offered, so routing-table
// contents are put to the test.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "p2p/identity/keypair.h"
#include "p2p/io/memory_stream.h"
#include "p2p/swarm/host.h"

namespace testsupport {

class FakeHost;

class FakeNetwork {
 public:
  void add(FakeHost* host);
  FakeHost* find(const p2p::PeerId& peer) {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(peer);
    return it == hosts_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<p2p::PeerId, FakeHost*> hosts_;
};

class FakeHost final : public p2p::Host {
 public:
  FakeHost(FakeNetwork& net, asio::any_io_executor ex, std::uint16_t port, std::string ip = "127.0.0.1")
      : net_(net), ex_(std::move(ex)), key_(p2p::Keypair::generate_ed25519()) {
    address_ = *p2p::Multiaddr::parse("/ip4/" + ip + "/udp/" + std::to_string(port) + "/quic-v1");
    net_.add(this);
  }

  const p2p::PeerId& local_peer_id() const override { return key_.peer_id(); }
  const p2p::Keypair& identity() const override { return key_; }
  asio::any_io_executor executor() const override { return ex_; }
  const p2p::Multiaddr& address() const { return address_; }

  void set_stream_handler(std::string protocol, p2p::StreamHandler handler) override {
    std::lock_guard lock(mutex_);
    handlers_[std::move(protocol)] = std::move(handler);
  }
  std::vector<std::string> supported_protocols() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [p, _] : handlers_) out.push_back(p);
    return out;
  }
  void add_connection_observer(p2p::ConnectionObserver* observer) override {
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
  }
  void remove_connection_observer(p2p::ConnectionObserver* observer) override {
    std::lock_guard lock(mutex_);
    std::erase(observers_, observer);
  }
  // Does not own the host: tests destroy their hosts only once the
  // io_context has stopped running tasks on them.
  std::weak_ptr<p2p::Host> handle() const override { return self_; }

  asio::awaitable<std::expected<std::unique_ptr<p2p::Stream>, p2p::StreamOpenError>> new_stream(
      p2p::PeerId peer, std::string protocol, std::vector<p2p::Multiaddr> addresses = {}) override {
    using Err = p2p::StreamOpenError;
    FakeHost* target = net_.find(peer);
    if (target == nullptr || target == this) co_return std::unexpected(Err{Err::Kind::DialFailed, "unknown peer"});
    if (!is_connected(peer)) {
      bool reachable = false;
      for (const auto& a : addresses) reachable = reachable || a.without_peer_id() == target->address_;
      if (!reachable || target->offline_) co_return std::unexpected(Err{Err::Kind::DialFailed, "unreachable"});
      connect(*target);
    }
    p2p::StreamHandler handler;
    {
      std::lock_guard lock(target->mutex_);
      auto it = target->handlers_.find(protocol);
      if (it != target->handlers_.end()) handler = it->second;
    }
    if (!handler) co_return std::unexpected(Err{Err::Kind::ProtocolNotSupported, protocol});
    auto [mine, theirs] = p2p::make_memory_pipe(ex_);
    asio::co_spawn(target->ex_, handler(p2p::InboundStream{local_peer_id(), address_, protocol, std::move(theirs)}),
                   asio::detached);
    co_return std::move(mine);
  }

  bool is_connected(const p2p::PeerId& peer) const override {
    std::lock_guard lock(mutex_);
    return connected_.contains(peer);
  }
  std::vector<p2p::PeerId> connected_peers() const override {
    std::lock_guard lock(mutex_);
    return {connected_.begin(), connected_.end()};
  }
  std::vector<p2p::Multiaddr> listen_addresses() const override { return {address_}; }

  // Opens a connection from this host to `other` as a dial would.
  void connect(FakeHost& other) {
    if (is_connected(other.local_peer_id())) return;
    note_connected(other.local_peer_id(), other.address_, p2p::Direction::Outbound);
    other.note_connected(local_peer_id(), address_, p2p::Direction::Inbound);
  }
  void disconnect(FakeHost& other) {
    note_closed(other.local_peer_id(), other.address_);
    other.note_closed(local_peer_id(), address_);
  }
  // An offline host cannot be dialed (existing connections stay).
  void set_offline(bool offline) { offline_ = offline; }

 private:
  void note_connected(const p2p::PeerId& peer, const p2p::Multiaddr& addr, p2p::Direction d) {
    std::vector<p2p::ConnectionObserver*> observers;
    {
      std::lock_guard lock(mutex_);
      connected_.insert(peer);
      observers = observers_;
    }
    for (auto* o : observers) o->on_connection_established(peer, addr, d);
  }
  void note_closed(const p2p::PeerId& peer, const p2p::Multiaddr& addr) {
    std::vector<p2p::ConnectionObserver*> observers;
    {
      std::lock_guard lock(mutex_);
      if (connected_.erase(peer) == 0) return;
      observers = observers_;
    }
    for (auto* o : observers) o->on_connection_closed(peer, addr, 0);
  }

  FakeNetwork& net_;
  asio::any_io_executor ex_;
  p2p::Keypair key_;
  p2p::Multiaddr address_;
  mutable std::mutex mutex_;
  std::map<std::string, p2p::StreamHandler> handlers_;
  std::vector<p2p::ConnectionObserver*> observers_;
  std::unordered_set<p2p::PeerId> connected_;
  std::atomic<bool> offline_{false};
  // Last, so that the handle stops locking first.
  std::shared_ptr<p2p::Host> self_{this, [](p2p::Host*) {}};
};

inline void FakeNetwork::add(FakeHost* host) {
  std::lock_guard lock(mutex_);
  hosts_[host->local_peer_id()] = host;
}

// Runs `io` until `done()` holds or the deadline passes; returns done().
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return done();
}

}  // namespace testsupport
