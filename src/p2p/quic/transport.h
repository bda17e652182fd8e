#pragma once

// The QUIC transport: one UDP socket per listen address, every connection on it
// secured with the libp2p TLS handshake (ALPN "libp2p", self-signed
// certificates carrying the host key extension). Dials reuse a listening
// socket of the same address family when there is one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity/keypair.h"
#include "p2p/quic/connection.h"
#include "p2p/tls/tls_certificate.h"

namespace p2p {

struct QuicConfig {
  // Connections with no traffic for this long are closed. The connection
  // manager keeps connections it still wants alive with keep-alive pings.
  std::chrono::milliseconds max_idle_timeout{30'000};
  std::chrono::milliseconds keep_alive_interval{10'000};
  std::chrono::milliseconds handshake_timeout{5'000};
  std::uint64_t max_concurrent_bidi_streams = 256;
  // Receive windows: what a peer may send that nobody has read yet, which
  // is what the transport holds for it. A stream or connection starts with
  // the initial figure and grows toward the full one while its reader keeps
  // up (consumes a whole window within a few round trips), so a bulk
  // transfer runs at full speed while a peer that writes faster than the
  // node reads makes it hold little. The connection window bounds all its
  // streams together and stays larger than one stream's, so one stream
  // nobody reads never stalls the others.
  std::uint64_t stream_receive_window = 10 * 1024 * 1024;
  std::uint64_t connection_receive_window = 15 * 1024 * 1024;
  std::uint64_t initial_stream_receive_window = 512 * 1024;
  std::uint64_t initial_connection_receive_window = 2 * 1024 * 1024;
  // What the connection windows of the whole transport may grow beyond their
  // initial figures together: with it, the bytes held for peers are at most
  // connections x initial_connection_receive_window + this, however fast they
  // write. One connection can still reach the full window.
  std::uint64_t receive_window_growth = 16 * 1024 * 1024;
  // Inbound and outbound, per transport: room for a bootstrap node that every
  // peer of a large cluster keeps connected (an idle connection costs tens of
  // KiB). Inbound handshakes from addresses not yet validated are bounded by
  // the figures below instead.
  std::size_t max_connections = 16384;
  // Inbound handshakes in progress from addresses not validated by a Retry
  // token, across the transport and from one IP address; beyond either, a new
  // client is first sent a Retry and gets a connection only once it echoes
  // the token (0 sends every client a Retry).
  std::size_t unvalidated_handshakes = 128;
  std::size_t unvalidated_handshakes_per_address = 32;
  // Inbound handshakes in progress from one IP address, validated or not;
  // an Initial beyond them is dropped and its client sends it again later.
  // Only handshakes count, not established connections: a real client's
  // takes a round trip or two, so even thousands of peers behind one address
  // (or all of a test on loopback) have few in progress at once, while one
  // host that answers every Retry and never finishes holds no more than this
  // (each for up to handshake_timeout).
  std::size_t handshakes_per_address = 512;
  std::chrono::milliseconds retry_token_lifetime{10'000};
  // Bytes a stream holds for sending (written, not yet acknowledged) before
  // write_some waits.
  std::size_t stream_send_buffer = 4 * 1024 * 1024;
  // Where the transport's own log lines go (refused peers, failed handshakes);
  // standard error when unset.
  std::function<void(const std::string&)> log;
};

struct TransportFailure {
  std::string message;
};

class QuicTransport {
 public:
  virtual ~QuicTransport() = default;

  // Binds a UDP socket for "/ip4|ip6/<a>/udp/<port>/quic-v1"; returns the
  // addresses actually listened on (port 0 resolved; 0.0.0.0 expanded to one
  // address per local IPv4 interface).
  virtual std::expected<std::vector<Multiaddr>, TransportFailure> listen(const Multiaddr& addr) = 0;

  // Dials a QUIC address. When `expected_peer` is set (or the address ends in
  // /p2p/<id>) a certificate for any other peer fails the dial.
  virtual asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> dial(
      Multiaddr addr, std::optional<PeerId> expected_peer) = 0;

  // The next inbound connection whose handshake completed.
  virtual asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportFailure>> accept() = 0;

  // True when `addr` has a shape this transport can dial.
  virtual bool can_dial(const Multiaddr& addr) const = 0;

  virtual std::vector<Multiaddr> listen_addresses() const = 0;
  virtual void close() = 0;
};

// A transport whose TLS set-up failed reports that failure from every listen
// and dial.
std::unique_ptr<QuicTransport> make_quic_transport(asio::any_io_executor executor, const Keypair& identity,
                                                   QuicConfig config = {});

// Presents `certificate` instead of a fresh one made for `identity`; for
// tests that need a peer with a broken certificate.
std::unique_ptr<QuicTransport> make_quic_transport_presenting(asio::any_io_executor executor, const Keypair& identity,
                                                              const tls::CertifiedKey& certificate,
                                                              QuicConfig config = {});

// The same, but a TLS set-up failure is returned at once.
std::expected<std::unique_ptr<QuicTransport>, TransportFailure> try_make_quic_transport(
    asio::any_io_executor executor, const Keypair& identity, QuicConfig config = {});

}  // namespace p2p
