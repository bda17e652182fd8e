// The peers of bench/bootstrap_scale.sh, and its probe.
//
//   hold   --bootstrap ADDR --peers N [--concurrency K]
//          N DHT nodes of our own stack (swarm, Kademlia, identify, ping),
//          each its own identity on its own loopback endpoint, dial the
//          bootstrap node, at most K handshakes in flight, and stay
//          connected. Prints "connected N" once every one is, then holds the
//          connections until standard input closes.
//   probe  --bootstrap ADDR [--rounds R]
//          One new node dials the bootstrap node and times R pings and R
//          FIND_NODE requests, each on a fresh stream (protocol negotiation
//          included). Prints one JSON line.
//
// The addresses must end in /p2p/<id> of the bootstrap node.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/quic_dht_node.h"
#include "p2p/io/length_prefixed.h"
#include "p2p/io/stream_io.h"
#include "p2p/kad/limits.h"
#include "p2p/kad/message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

testsupport::QuicDhtNodeConfig peer_config() {
  testsupport::QuicDhtNodeConfig c;
  // A peer joins as a shard node does but starts no lookup of its own: the
  // figures are those of a bootstrap node holding idle peers.
  c.learn_from_connections = false;
  return c;
}

std::unique_ptr<testsupport::QuicDhtNode> make_peer(asio::thread_pool& pool) {
  auto node = std::make_unique<testsupport::QuicDhtNode>(pool.get_executor(), peer_config(), nullptr);
  if (!node->listen()) throw std::runtime_error("a peer could not listen on loopback");
  return node;
}

bool wait_until(auto done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int hold(const p2p::Multiaddr& bootstrap, const p2p::PeerId& server, int peers, int concurrency) {
  asio::thread_pool pool(2);
  std::vector<std::unique_ptr<testsupport::QuicDhtNode>> nodes;
  std::size_t connected = 0;
  const auto count_connected = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(nodes, [&](const auto& n) { return n->swarm().is_connected(server); }));
  };
  const auto t0 = Clock::now();
  auto last_progress = t0;
  while (nodes.size() < static_cast<std::size_t>(peers)) {
    if (nodes.size() - connected >= static_cast<std::size_t>(concurrency)) {
      std::this_thread::sleep_for(5ms);
      connected = count_connected();
      continue;
    }
    nodes.push_back(make_peer(pool));
    if (!nodes.back()->swarm().dial(bootstrap)) throw std::runtime_error("dial refused");
    if (Clock::now() - last_progress > 5s) {
      last_progress = Clock::now();
      fmt::print(stderr, "hold: {} of {} connected\n", connected, peers);
    }
  }
  // Dials that failed (a Retry storm, a busy listener) are tried again.
  const bool all = wait_until(
      [&] {
        connected = 0;
        for (auto& n : nodes) {
          if (n->swarm().is_connected(server)) {
            ++connected;
          } else if (Clock::now() - last_progress > 5s) {
            (void)n->swarm().dial(bootstrap);
          }
        }
        if (Clock::now() - last_progress > 5s) last_progress = Clock::now();
        return connected == nodes.size();
      },
      300s);
  fmt::print("{} {} {:.1f}\n", all ? "connected" : "incomplete", connected,
             std::chrono::duration<double>(Clock::now() - t0).count());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  // Leave the nodes to the process's end, as the programs do.
  std::fflush(stdout);
  std::_Exit(all ? 0 : 1);
}

double millis_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

asio::awaitable<double> one_ping(p2p::Swarm& swarm, p2p::PeerId server) {
  const auto t0 = Clock::now();
  auto s = co_await swarm.new_stream(server, std::string(kPingProtocol));
  if (!s) co_return -1;
  std::array<std::uint8_t, 32> payload{};
  randombytes_buf(payload.data(), payload.size());
  std::array<std::uint8_t, 32> echo{};
  if (!co_await p2p::write_all(**s, payload) || !co_await p2p::read_exact(**s, echo) || echo != payload) co_return -1;
  const double ms = millis_since(t0);
  co_await (*s)->close_write();
  co_return ms;
}

asio::awaitable<std::pair<double, std::size_t>> one_find_node(p2p::Swarm& swarm, p2p::PeerId server) {
  const auto t0 = Clock::now();
  auto s = co_await swarm.new_stream(server, std::string(p2p::kad::kProtocol));
  if (!s) co_return std::pair{-1.0, std::size_t{0}};
  p2p::kad::Message request;
  request.type = p2p::kad::MessageType::FindNode;
  request.key.resize(32);
  randombytes_buf(request.key.data(), request.key.size());
  if (!co_await p2p::write_length_prefixed(**s, p2p::kad::encode_message(request))) co_return std::pair{-1.0, std::size_t{0}};
  auto reply = co_await p2p::read_length_prefixed(**s, p2p::kad::kMaxMessageBytes);
  if (!reply || !*reply) co_return std::pair{-1.0, std::size_t{0}};
  auto message = p2p::kad::decode_message(**reply);
  if (!message || message->type != p2p::kad::MessageType::FindNode) co_return std::pair{-1.0, std::size_t{0}};
  const double ms = millis_since(t0);
  co_await (*s)->close_write();
  co_return std::pair{ms, message->closer_peers.size()};
}

struct Figures {
  double median = -1;
  double max = -1;
  int failed = 0;
};

Figures figures(std::vector<double> samples) {
  Figures f;
  f.failed = static_cast<int>(std::erase_if(samples, [](double v) { return v < 0; }));
  if (samples.empty()) return f;
  std::ranges::sort(samples);
  f.median = samples[samples.size() / 2];
  f.max = samples.back();
  return f;
}

asio::awaitable<std::string> run_probe(p2p::Swarm& swarm, p2p::PeerId server, int rounds) {
  std::vector<double> pings, finds;
  std::size_t closer = 0;
  for (int i = 0; i < rounds; ++i) {
    pings.push_back(co_await one_ping(swarm, server));
    auto [ms, n] = co_await one_find_node(swarm, server);
    finds.push_back(ms);
    closer = std::max(closer, n);
  }
  const auto p = figures(std::move(pings));
  const auto f = figures(std::move(finds));
  co_return fmt::format(
      R"({{"ping_ms_median": {:.2f}, "ping_ms_max": {:.2f}, "find_node_ms_median": {:.2f}, )"
      R"("find_node_ms_max": {:.2f}, "closer_peers": {}, "failed": {}}})",
      p.median, p.max, f.median, f.max, closer, p.failed + f.failed);
}

int probe(const p2p::Multiaddr& bootstrap, const p2p::PeerId& server, int rounds) {
  asio::thread_pool pool(2);
  auto node = make_peer(pool);
  const auto t0 = Clock::now();
  if (!node->swarm().dial(bootstrap)) throw std::runtime_error("dial refused");
  if (!wait_until([&] { return node->swarm().is_connected(server); }, 60s)) {
    fmt::print(R"({{"error": "no connection to the bootstrap node"}})" "\n");
    std::_Exit(1);
  }
  const double connect_ms = millis_since(t0);
  auto line = asio::co_spawn(pool, run_probe(node->swarm(), server, rounds), asio::use_future).get();
  line.insert(1, fmt::format(R"("connect_ms": {:.2f}, )", connect_ms));
  fmt::print("{}\n", line);
  std::fflush(stdout);
  std::_Exit(line.find(R"("failed": 0})") == std::string::npos ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} hold|probe --bootstrap ADDR [--peers N] [--concurrency K] [--rounds R]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::string address;
  int peers = 1000, concurrency = 32, rounds = 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bootstrap") address = argv[i + 1];
    if (a == "--peers") peers = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--concurrency") concurrency = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto bootstrap = p2p::Multiaddr::parse(address);
  if (!bootstrap || !bootstrap->peer_id()) {
    fmt::print(stderr, "--bootstrap needs a /ip4/../udp/../quic-v1/p2p/<id> address\n");
    return 2;
  }
  const auto server = *bootstrap->peer_id();
  if (mode == "hold") return hold(*bootstrap, server, peers, concurrency);
  if (mode == "probe") return probe(*bootstrap, server, rounds);
  fmt::print(stderr, "unknown mode {}\n", mode);
  return 2;
}
