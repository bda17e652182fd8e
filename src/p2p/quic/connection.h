#pragma once

// A secured, multiplexed connection to one remote peer, as the QUIC transport
// hands it to the connection manager. Streams are QUIC bidirectional streams;
// protocol negotiation on them is the caller's business (multistream-select).

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/io/stream.h"

namespace p2p {

enum class Direction { Inbound, Outbound };

class Connection {
 public:
  virtual ~Connection() = default;

  // Verified from the peer's certificate during the handshake.
  virtual const PeerId& remote_peer() const = 0;
  virtual const PublicKey& remote_public_key() const = 0;
  virtual const Multiaddr& remote_address() const = 0;  // "/ip4/.../udp/.../quic-v1"
  virtual const Multiaddr& local_address() const = 0;
  virtual Direction direction() const = 0;

  // Opens a new bidirectional stream. Fails once the connection is closed or
  // the peer's stream limit is reached for longer than the caller waits.
  virtual asio::awaitable<IoResult<std::unique_ptr<Stream>>> open_stream() = 0;

  // Waits for the next stream the peer opens; fails (ConnectionReset) once the
  // connection is closed. Exactly one accept loop runs per connection.
  virtual asio::awaitable<IoResult<std::unique_ptr<Stream>>> accept_stream() = 0;

  // Closes the connection with an application error code and a reason.
  virtual void close(std::uint64_t error_code = 0, std::string reason = {}) = 0;
  virtual bool is_closed() const = 0;

  // Waits until the connection is closed, by either side or by the idle
  // time-out; returns a human-readable cause.
  virtual asio::awaitable<std::string> wait_closed() = 0;
};

}  // namespace p2p
