#pragma once

// The one QUIC transport every program hands to its connection manager, built
// from the node's Ed25519 identity with the networking stack's defaults.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/identity/keypair.h"
#include "p2p/quic/transport.h"

namespace corvane {

struct TransportError {
  enum class Kind { QuicConfig, TcpConfig, NoiseConfig };
  Kind kind = Kind::QuicConfig;
  std::string text;
};

std::string display(const TransportError& error);

// The transport yields each connection as the remote peer id (from the peer's
// certificate) with the connection as a stream multiplexer. Fails only when
// the TLS configuration cannot be built from the key pair.
std::expected<std::unique_ptr<p2p::QuicTransport>, TransportError> create_quic_transport(
    asio::any_io_executor executor, const p2p::Keypair& identity);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::TransportError> : fmt::formatter<std::string_view> {
  auto format(const corvane::TransportError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::display(e), ctx);
  }
};
