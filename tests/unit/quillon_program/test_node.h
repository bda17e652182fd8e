#pragma once

// A peer of ours for the program tests: a real QUIC swarm on loopback with
// Kademlia (the bootstrap node the program dials, and a DHT client) and the
// "/torrent/1.0" client, run on its own thread. The test thread blocks on
// its events with generous bounds.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/kad/kademlia.h"
#include "p2p/swarm/swarm.h"
#include "node/quic_transport.h"
#include "quillon/behaviour.h"
#include "torrent/hash.h"

namespace quillon_test {

inline const std::filesystem::path kProgram = CORVANE_QUILLON_EXE;

inline std::string hash_of(const std::string& name, std::uint64_t size) { return *torrent::info_hash(name, size); }

// The DHT key under which a file's record is kept.
inline std::vector<std::uint8_t> key_of(const std::string& info_hash) { return {info_hash.begin(), info_hash.end()}; }

inline auto starts_with(std::string prefix) {
  return [prefix](const std::string& line) { return line.starts_with(prefix); };
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class TestNode {
 public:
  TestNode() : work_(io_.get_executor()) {
    auto transport = corvane::create_quic_transport(io_.get_executor(), keys_);
    EXPECT_TRUE(transport);
    swarm_ = std::make_unique<p2p::Swarm>(io_.get_executor(), keys_, std::move(*transport), p2p::SwarmConfig{},
                                          [this](p2p::SwarmEvent e) { push(swarm_events_, std::move(e)); });
    kad_ = p2p::kad::Kademlia::create(*swarm_, p2p::kad::KadConfig{},
                                      [this](p2p::kad::KadEvent e) { push(kad_events_, std::move(e)); });
    std::vector<p2p::RequestResponseProtocol> protocols;
    protocols.push_back({"/torrent/1.0", p2p::ProtocolSupport::Full});
    torrent_ =
        std::make_unique<quillon::Torrent>(*swarm_, std::move(protocols), p2p::RequestResponseConfig{},
                                           [this](quillon::TorrentEvent e) { push(torrent_events_, std::move(e)); });
    auto listening = swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listening);
    const auto addresses = swarm_->listen_addresses();
    EXPECT_EQ(addresses.size(), 1u);
    if (!addresses.empty()) address_ = addresses[0];
    runner_ = std::thread([this] { io_.run(); });
  }

  ~TestNode() {
    swarm_->close();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  const p2p::PeerId& peer_id() const { return swarm_->local_peer_id(); }
  const p2p::Multiaddr& address() const { return address_; }
  p2p::kad::Kademlia& kad() { return *kad_; }

  // Sends one request to `peer` at `address`; the response, or nullopt when
  // the exchange failed (the peer left it unanswered).
  std::optional<torrent::TorrentMessage> request(const p2p::PeerId& peer, const p2p::Multiaddr& address,
                                                  torrent::TorrentMessage message) {
    std::vector<p2p::Multiaddr> addresses{address};
    const auto id = torrent_->send_request(peer, std::move(message), std::move(addresses));
    std::optional<torrent::TorrentMessage> response;
    const bool ended = wait(torrent_events_, [&](const quillon::TorrentEvent& e) {
      if (auto* r = std::get_if<p2p::ResponseReceived<torrent::TorrentMessage>>(&e); r && r->request_id == id) {
        response = r->response;
        return true;
      }
      auto* f = std::get_if<p2p::OutboundRequestFailed>(&e);
      return f != nullptr && f->request_id == id;
    });
    EXPECT_TRUE(ended) << "request " << id << " never ended";
    return response;
  }

  // A DHT lookup of `key`: the first record value found, if any.
  std::optional<std::vector<std::uint8_t>> get_record(const std::vector<std::uint8_t>& key) {
    const auto id = kad_->get_record(key);
    std::optional<std::vector<std::uint8_t>> value;
    const bool ended = wait(kad_events_, [&](const p2p::kad::KadEvent& e) {
      if (auto* found = std::get_if<p2p::kad::GetRecordFound>(&e); found && found->id == id && !value) {
        value = found->record.value;
      }
      auto* finished = std::get_if<p2p::kad::GetRecordFinished>(&e);
      return finished != nullptr && finished->id == id;
    });
    EXPECT_TRUE(ended) << "lookup " << id << " never ended";
    return value;
  }

  // Waits until some Kademlia event satisfies `match`.
  template <class Match>
  bool wait_kad(Match match) {
    return wait(kad_events_, match);
  }

  // Connections `peer` opened to us so far.
  std::size_t inbound_connections_from(const p2p::PeerId& peer) {
    std::lock_guard lock(mutex_);
    return count_inbound(peer);
  }

  // Waits until `peer` has opened a connection to us (the program may have
  // used it before our swarm reports it), then counts those it opened.
  std::size_t wait_inbound_connections_from(const p2p::PeerId& peer) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_inbound(peer) > 0; });
    return count_inbound(peer);
  }

 private:
  std::size_t count_inbound(const p2p::PeerId& peer) const {
    std::size_t n = 0;
    for (const auto& e : swarm_events_) {
      auto* c = std::get_if<p2p::ConnectionEstablished>(&e);
      if (c != nullptr && c->peer == peer && c->endpoint.direction == p2p::Direction::Inbound) ++n;
    }
    return n;
  }

  template <class Event>
  void push(std::vector<Event>& events, Event e) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(e));
    changed_.notify_all();
  }

  template <class Event, class Match>
  bool wait(std::vector<Event>& events, Match match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events)
        if (match(e)) return true;
      return false;
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  p2p::Keypair keys_ = p2p::Keypair::generate_ed25519();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<p2p::SwarmEvent> swarm_events_;
  std::vector<p2p::kad::KadEvent> kad_events_;
  std::vector<quillon::TorrentEvent> torrent_events_;
  std::unique_ptr<p2p::Swarm> swarm_;
  std::shared_ptr<p2p::kad::Kademlia> kad_;
  std::unique_ptr<quillon::Torrent> torrent_;
  p2p::Multiaddr address_;
  std::thread runner_;
};

}  // namespace quillon_test
