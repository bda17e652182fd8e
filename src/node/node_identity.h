#pragma once

// The first start-up steps of the bootstrap node and the file server: a fresh
// identity for this run, its peer id printed after the program's own label
// and followed by an empty line, then the QUIC transport built from it.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string_view>

#include "p2p/identity/keypair.h"
#include "p2p/quic/transport.h"
#include "node/runtime.h"

namespace corvane {

struct NodeIdentity {
  p2p::Keypair keys;
  std::unique_ptr<p2p::QuicTransport> transport;
};

// Fails, as the program's start-up error, only when the transport cannot be
// built; the peer-id line has been printed by then.
std::expected<NodeIdentity, MainError> start_node_identity(asio::any_io_executor executor,
                                                           std::string_view peer_id_label);

}  // namespace corvane
