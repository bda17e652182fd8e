#pragma once

// One UDP socket and every QUIC connection on it. All of it runs on one
// strand: ngtcp2 is not thread-safe, and the socket, the connection-id table
// and the outgoing packet batch are shared by the connections.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/quic/chunk_pool.h"
#include "p2p/quic/notifier.h"
#include "p2p/quic/refusal_log.h"
#include "p2p/quic/retry.h"
#include "p2p/quic/udp_batch.h"

namespace p2p::quic {

class QuicConnection;
struct TransportShared;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::expected<std::shared_ptr<Endpoint>, std::string> bind(asio::any_io_executor executor,
                                                                    const asio::ip::udp::endpoint& local,
                                                                    std::shared_ptr<TransportShared> shared,
                                                                    bool listening);
  Endpoint(Strand strand, asio::ip::udp::socket socket, std::shared_ptr<TransportShared> shared, bool listening);

  void start();
  // Closes every connection and the socket; safe from any thread.
  void stop();

  const asio::ip::udp::endpoint& local() const { return local_; }
  const sockaddr* local_sockaddr() const { return local_.data(); }
  socklen_t local_sockaddr_len() const { return static_cast<socklen_t>(local_.size()); }
  Strand& strand() { return strand_; }
  TransportShared& shared() { return *shared_; }
  bool listening() const { return listening_; }
  const std::shared_ptr<ChunkPool>& chunk_pool() const { return chunk_pool_; }

  // --- strand only ----------------------------------------------------------
  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> connect(
      asio::ip::udp::endpoint remote, std::optional<PeerId> expected_peer);

  void add_connection_id(const std::string& cid, const std::shared_ptr<QuicConnection>& conn);
  void remove_connection_id(const std::string& cid);
  void remove_connection(const QuicConnection& conn);

  // The next free packet slot, or an empty span when the socket buffer is full
  // (the connection is then written again once it drains).
  std::span<std::uint8_t> tx_slot(const std::shared_ptr<QuicConnection>& conn);
  void tx_commit(std::size_t len, const sockaddr* to, socklen_t to_len);
  void flush();

  // Answers a client's Initial with a Retry: no state is kept, the client
  // comes back with a token proving its address.
  void send_retry(const ngtcp2_pkt_hd& initial, const sockaddr* to, socklen_t to_len);
  // An inbound handshake is no longer in progress (it completed, or the
  // connection is gone): it leaves its address's counts.
  void end_handshake(const QuicConnection& conn);
  // Log lines a peer can cause at packet rate: the first of a kind is
  // printed, the rest summed up once per second.
  void log_limited(const RefusalLog::Kind& kind, std::string line);

 private:
  asio::awaitable<void> receive_loop();
  void dispatch(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len);
  void accept_initial(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len);
  void wait_writable();
  bool needs_validation(const std::string& address) const;
  void refuse(const asio::ip::udp::endpoint& remote, std::string reason);
  void arm_log_flush();
  // The end of stop(): drops every reference to a connection.
  void forget_connections();

  Strand strand_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  std::shared_ptr<TransportShared> shared_;
  bool listening_;
  bool stopped_ = false;
  bool tx_blocked_ = false;

  RecvBatch rx_;
  SendBatch tx_;
  std::shared_ptr<ChunkPool> chunk_pool_ = std::make_shared<ChunkPool>();
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid_;
  // Connections that received packets in this wake-up: written once at its end.
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  // Connections that stopped writing because the socket buffer was full.
  std::vector<std::shared_ptr<QuicConnection>> waiting_tx_;

  RetryTokens retry_tokens_;
  // Inbound handshakes in progress, and how many per IP; of those, how many
  // per IP come from addresses no Retry token validated.
  struct Handshake {
    std::string address;
    bool unvalidated = false;
  };
  std::unordered_map<const QuicConnection*, Handshake> handshakes_;
  std::unordered_map<std::string, std::size_t> handshakes_by_address_;
  std::unordered_map<std::string, std::size_t> unvalidated_by_address_;
  RefusalLog limited_log_;
  asio::steady_timer log_timer_;
  bool log_timer_armed_ = false;
};

}  // namespace p2p::quic
