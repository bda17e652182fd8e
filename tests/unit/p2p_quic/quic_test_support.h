#pragma once

// Two (or more) real QUIC transports on loopback in one process.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "p2p/identity/keypair.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/quic/transport.h"
#include "support/co_assert.h"

namespace quictest {

// Log lines a transport printed, for tests that check what was refused and why.
class LogCapture {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Node {
  p2p::Keypair key;
  std::unique_ptr<p2p::QuicTransport> transport;
  p2p::Multiaddr address;  // the loopback listen address
};

inline Node make_node(asio::any_io_executor ex, p2p::QuicConfig config = {}) {
  Node n{p2p::Keypair::generate_ed25519(), nullptr, {}};
  n.transport = p2p::make_quic_transport(ex, n.key, std::move(config));
  auto addrs = n.transport->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (addrs && !addrs->empty()) n.address = addrs->front();
  return n;
}

// Bytes that differ from offset to offset and from seed to seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Bounds a test coroutine: fails with TimedOut instead of hanging the suite.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace quictest

