/*
 * Each call makes a new Ed25519 key pair, so the peer id changes every run. The id is printed
 * before the transport is built, so it shows even when building fails.
 */
#include "node/node_identity.h"

#include <fmt/format.h>

#include "console/console_line.h"
#include "node/quic_transport.h"

namespace corvane {

std::expected<NodeIdentity, MainError> start_node_identity(asio::any_io_executor executor,
                                                           std::string_view peer_id_label) {
  auto keys = p2p::Keypair::generate_ed25519();
  print_line(fmt::format("{}{}", peer_id_label, keys.peer_id()));
  print_line("");
  auto transport = create_quic_transport(std::move(executor), keys);
  if (!transport) {
    // The whole message, prefix included, becomes the debug text, so it is shown in quotes with
    // escapes.
    return std::unexpected(MainError::from_text(fmt::format("Failed to create QUIC transport: {}", transport.error())));
  }
  return NodeIdentity{std::move(keys), std::move(*transport)};
}

}  // namespace corvane
