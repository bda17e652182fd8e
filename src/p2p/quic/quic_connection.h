#pragma once

// One QUIC connection (ngtcp2 + GnuTLS) and its streams. Everything except the
// public Connection accessors runs on the owning endpoint's strand; public
// operations hop onto it.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/quic/connection.h"
#include "p2p/quic/notifier.h"
#include "p2p/quic/receive_window.h"
#include "p2p/quic/refusal_log.h"
#include "p2p/quic/stream_state.h"

namespace p2p::quic {

class Endpoint;
struct TransportShared;

class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<Endpoint> endpoint, Direction direction, const asio::ip::udp::endpoint& remote,
                 std::optional<PeerId> expected_peer);
  ~QuicConnection() override;

  // --- Connection ------------------------------------------------------------
  const PeerId& remote_peer() const override { return remote_peer_; }
  const PublicKey& remote_public_key() const override { return remote_key_; }
  const Multiaddr& remote_address() const override { return remote_address_; }
  const Multiaddr& local_address() const override { return local_address_; }
  Direction direction() const override { return direction_; }
  asio::awaitable<IoResult<std::unique_ptr<Stream>>> open_stream() override;
  asio::awaitable<IoResult<std::unique_ptr<Stream>>> accept_stream() override;
  void close(std::uint64_t error_code, std::string reason) override;
  bool is_closed() const override { return closed_flag_.load(); }
  asio::awaitable<std::string> wait_closed() override;

  // --- endpoint side (strand) ------------------------------------------------
  std::expected<void, std::string> init_client();
  // `original_dcid` is set when the Initial carried a valid Retry token: the
  // id the client used before the Retry, as the token sealed it.
  std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& initial, std::optional<ngtcp2_cid> original_dcid);
  // The endpoint counts this inbound handshake against its address until it
  // completes or the connection goes.
  void set_handshaking() { handshaking_ = true; }
  void on_datagram(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len);
  // Produces every packet ngtcp2 has to send now into the endpoint's batch.
  void write_packets();
  // Drops the connection at once, without the closing period (the endpoint
  // is going away).
  void abandon();
  // Waits until the handshake is complete (and, for a dial, confirmed by the
  // server, which means it accepted our certificate) or failed.
  asio::awaitable<std::expected<void, std::string>> wait_handshake();
  const std::vector<std::string>& connection_ids() const { return cids_; }

  // --- stream operations (strand) --------------------------------------------
  asio::awaitable<IoResult<std::size_t>> stream_read(std::shared_ptr<StreamState> s, std::span<std::uint8_t> buf);
  asio::awaitable<IoResult<std::size_t>> stream_write(std::shared_ptr<StreamState> s,
                                                      std::span<const std::uint8_t> buf);
  asio::awaitable<IoResult<void>> stream_close_write(std::shared_ptr<StreamState> s);
  void stream_reset(const std::shared_ptr<StreamState>& s);
  void stream_detach(const std::shared_ptr<StreamState>& s);
  Strand& strand();

  // --- ngtcp2 / GnuTLS callbacks ---------------------------------------------
  ngtcp2_conn* ngtcp2() const { return conn_; }
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t app_error);
  int on_stream_reset(std::int64_t id);
  int on_stop_sending(std::int64_t id);
  int on_extend_max_stream_data(std::int64_t id);
  int on_streams_available();
  int on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                     std::span<const std::uint8_t> data);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int verify_peer(gnutls_session_t session);

 private:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  asio::awaitable<IoResult<std::unique_ptr<Stream>>> open_stream_on_strand();
  asio::awaitable<IoResult<std::unique_ptr<Stream>>> accept_stream_on_strand();
  asio::awaitable<std::string> wait_closed_on_strand();
  std::expected<void, std::string> setup_tls(bool server);
  void enqueue_send(const std::shared_ptr<StreamState>& s);
  void schedule_write();
  // Writes what the streams' calls just made sendable, at once: queueing it
  // behind the current turn of the strand would cost a hand-off per call.
  void write_now();
  // Bytes `s` may take into its send buffer now under the connection's
  // budget (the stream's own bound applies on top).
  std::size_t tx_budget_room(const StreamState& s) const;
  // Gives back the credit for `n` bytes a reader of `s` consumed, and grows
  // the windows of the stream and the connection when the reader keeps up.
  void rx_consumed(StreamState& s, std::uint64_t n);
  // The connection holds fewer send bytes: wakes writers that waited for it.
  void tx_released(std::uint64_t bytes);
  // The TLS session is needed only for the handshake.
  void schedule_tls_release();
  void release_tls();
  void arm_timer();
  void on_timer();
  void handle_error(int liberr);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void log_handshake_failure(const RefusalLog::Kind& kind, std::string line);
  // Marks the connection closed for every waiter; the endpoint forgets it
  // after the closing or draining period.
  void finish(std::string cause);
  void linger(State state);
  void release();
  std::unique_ptr<Stream> make_handle(const std::shared_ptr<StreamState>& s);
  std::string peer_text() const;

  std::shared_ptr<Endpoint> endpoint_;
  TransportShared& shared_;
  Direction direction_;
  std::optional<PeerId> expected_peer_;
  PeerId remote_peer_;
  PublicKey remote_key_;
  Multiaddr remote_address_;
  Multiaddr local_address_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_sa_{};
  socklen_t local_sa_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_sa_len_ = 0;

  State state_ = State::Handshaking;
  std::atomic<bool> closed_flag_{false};
  bool counted_ = false;
  bool handshaking_ = false;
  // The header of a server's first Initial (its token dropped), to answer
  // with a Retry when ngtcp2 asks for one.
  ngtcp2_pkt_hd initial_{};
  bool write_scheduled_ = false;
  std::string close_cause_;
  std::string verify_error_;
  std::vector<std::uint8_t> close_packet_;
  std::vector<std::string> cids_;

  asio::steady_timer timer_;
  // When the timer's wait under way ends (0: none).
  ngtcp2_tstamp armed_expiry_ = 0;
  Notifier handshake_changed_;
  Notifier closed_;
  Notifier incoming_;
  Notifier streams_available_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // Vectors, not deques: an empty std::deque already holds a heap block, and
  // these are empty for most of a connection's life.
  std::vector<std::shared_ptr<StreamState>> send_queue_;
  std::vector<std::shared_ptr<StreamState>> accept_queue_;
  // Send bytes held by all streams together, and the writers waiting for
  // that total to drop.
  std::uint64_t tx_held_ = 0;
  std::vector<std::shared_ptr<StreamState>> tx_budget_waiters_;
  // The connection's receive window, and what of it was granted out of the
  // transport's growth.
  ReceiveWindow rx_window_;
  std::uint64_t rx_window_grown_ = 0;
};

}  // namespace p2p::quic
