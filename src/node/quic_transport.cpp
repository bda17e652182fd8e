/*
 * Builds the QUIC transport with the stack's default QUIC settings, and renders transport errors
 * as text with a prefix for their kind.
 */
#include "node/quic_transport.h"

namespace corvane {

std::string display(const TransportError& error) {
  // Each kind names the layer its text came from. The return after the switch covers a kind value
  // outside the enumerators.
  switch (error.kind) {
    case TransportError::Kind::QuicConfig: return "QUIC config error: " + error.text;
    case TransportError::Kind::TcpConfig: return "TCP config error: " + error.text;
    case TransportError::Kind::NoiseConfig: return "Noise config error: " + error.text;
  }
  return error.text;
}

std::expected<std::unique_ptr<p2p::QuicTransport>, TransportError> create_quic_transport(
    asio::any_io_executor executor, const p2p::Keypair& identity) {
  auto transport = p2p::try_make_quic_transport(std::move(executor), identity, p2p::QuicConfig{});
  // Only the QUIC kind is produced here, carrying the stack's own error message.
  if (!transport) return std::unexpected(TransportError{TransportError::Kind::QuicConfig, transport.error().message});
  return std::move(*transport);
}

}  // namespace corvane
