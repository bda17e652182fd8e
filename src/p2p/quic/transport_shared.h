#pragma once

// What every endpoint of one transport shares: configuration, TLS
// credentials, the secret behind stateless-reset tokens, the connection count
// and the queue of accepted connections.

#include <asio/experimental/concurrent_channel.hpp>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/identity/keypair.h"
#include "p2p/quic/connection.h"
#include "p2p/tls/tls_context.h"
#include "p2p/quic/transport.h"

namespace p2p::quic {

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

using AcceptChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Connection>)>;

struct TransportShared {
  TransportShared(asio::any_io_executor ex, const Keypair& id, QuicConfig cfg, std::unique_ptr<TlsContext> t)
      : config(std::move(cfg)), identity(id), tls(std::move(t)), accepted(ex, config.max_connections) {}

  void log(const std::string& line) const;

  QuicConfig config;
  Keypair identity;
  std::unique_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::atomic<std::size_t> connections{0};
  // Of those, inbound handshakes from addresses no Retry token validated.
  std::atomic<std::size_t> unvalidated{0};
  // Bytes the connections' receive windows have grown beyond their initial
  // figures, together (at most config.receive_window_growth).
  std::atomic<std::uint64_t> receive_window_grown{0};

  // Up to `wanted` more bytes of window growth; returns how many were granted.
  std::uint64_t take_window_growth(std::uint64_t wanted);
  void give_back_window_growth(std::uint64_t bytes) { receive_window_grown.fetch_sub(bytes); }
  AcceptChannel accepted;
};

}  // namespace p2p::quic
