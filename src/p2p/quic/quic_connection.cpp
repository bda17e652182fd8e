/*
 * Wraps one ngtcp2 connection and its GnuTLS session, run on the endpoint's strand. init_client or
 * init_server creates the ngtcp2 object and registers its connection ids with the endpoint. The
 * endpoint then feeds datagrams to on_datagram, ngtcp2 calls back through plain C trampolines into
 * the on_* methods, and write_packets drains a round-robin queue of streams into the endpoint's
 * packet batch. Stream coroutines wait on per-stream Notifiers, which the callbacks and finish()
 * wake. Errors pass through handle_error, which records a cause with finish() and then sends a
 * close or lingers; lingering ends in release, which frees ngtcp2, TLS, borrowed window growth and
 * the counters.
 */
#include "p2p/quic/quic_connection.h"

#include <asio/post.hpp>
#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "p2p/quic/address.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/quic_stream.h"
#include "p2p/tls/tls_certificate.h"
#include "p2p/quic/transport_shared.h"

namespace p2p::quic {
namespace {

// Length of the ids this side picks: a client's first destination and source ids and a server's
// own source id. Ids made in on_new_connection_id use the length ngtcp2 asks for.
constexpr std::size_t kCidLength = 18;
// Pieces of one stream's unsent data offered to ngtcp2 per packet.
constexpr std::size_t kMaxVecs = 16;
// Send bytes every stream may hold whatever the others hold: a stream whose
// peer stopped reading never starves the rest of the connection.
constexpr std::uint64_t kTxStreamFloor = 64 * 1024;

// ngtcp2 timestamps and durations are in nanoseconds; e.g. 30000 ms becomes 30'000'000'000.
std::uint64_t to_ns(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * 1'000'000; }

// Raw id bytes become the key into the endpoint's connection-id table. Only datalen bytes count,
// so an 18-byte id gives an 18-character key that may hold zero bytes.
std::string cid_key(const ngtcp2_cid& cid) { return {reinterpret_cast<const char*>(cid.data), cid.datalen}; }

// user_data is the `this` passed to ngtcp2_conn_client_new or ngtcp2_conn_server_new, so every
// callback casts back to its connection.
QuicConnection& self(void* user_data) { return *static_cast<QuicConnection*>(user_data); }

// ngtcp2 calls plain C functions; each one forwards to the connection.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return self(ud).on_stream_data(flags, id, {data, len});
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self(ud).on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud).on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self(ud).on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  return self(ud).on_stream_reset(id);
}
int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud).on_stop_sending(id);
}
int cb_extend_stream(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud).on_extend_max_stream_data(id);
}
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) { return self(ud).on_streams_available(); }
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
  return self(ud).on_crypto_data(conn, level, offset, {data, len});
}
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_confirmed(); }
// ngtcp2's randomness comes from GnuTLS, like the connection ids.
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  return self(ud).on_new_connection_id(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud).on_remove_connection_id(cid); }
// The crypto helpers reach the ngtcp2 connection through conn_ref_, whose user_data the
// constructor sets to this connection.
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->ngtcp2(); }
// GnuTLS's session pointer is conn_ref_ (handed over in setup_tls), so certificate checks land in
// verify_peer, whose -1 refuses the peer.
int cb_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicConnection*>(ref->user_data)->verify_peer(session);
}

// Only the server side gets recv_client_initial, and only the client gets client_initial and
// recv_retry; every other callback is the same for both.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.extend_max_stream_data = cb_extend_stream;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  return cb;
}

// A fresh id of kCidLength random bytes from GnuTLS.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

// Stream and connection failures reach callers as ConnectionReset carrying a readable cause.
IoError reset_error(std::string message) { return {IoErrorKind::ConnectionReset, std::move(message)}; }

// The starting window is capped by the maximum: an initial of 1 MiB with a maximum of 512 KiB
// starts at 512 KiB.
std::uint64_t initial_connection_window(const QuicConfig& cfg) {
  return std::min(cfg.initial_connection_receive_window, cfg.connection_receive_window);
}

std::uint64_t initial_stream_window(const QuicConfig& cfg) {
  return std::min(cfg.initial_stream_receive_window, cfg.stream_receive_window);
}

}  // namespace

// Nothing is created in ngtcp2 yet; init_client or init_server must follow. Both call
// shared_from_this, so the object must already be owned by a shared_ptr.
QuicConnection::QuicConnection(std::shared_ptr<Endpoint> endpoint, Direction direction,
                               const asio::ip::udp::endpoint& remote, std::optional<PeerId> expected_peer)
    : endpoint_(std::move(endpoint)),
      shared_(endpoint_->shared()),
      direction_(direction),
      expected_peer_(std::move(expected_peer)),
      remote_address_(quic_multiaddr(remote)),
      local_address_(quic_multiaddr(endpoint_->local())),
      timer_(endpoint_->strand()),
      handshake_changed_(endpoint_->strand()),
      closed_(endpoint_->strand()),
      incoming_(endpoint_->strand()),
      streams_available_(endpoint_->strand()),
      rx_window_(initial_connection_window(shared_.config)) {
  // ngtcp2_path holds only pointers, so both addresses are copied into storage this connection
  // owns, and every path built later points here.
  std::memcpy(&local_sa_, endpoint_->local_sockaddr(), endpoint_->local_sockaddr_len());
  local_sa_len_ = endpoint_->local_sockaddr_len();
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_sa_len_ = static_cast<socklen_t>(remote.size());
  conn_ref_.get_conn = cb_get_conn;
  conn_ref_.user_data = this;
}

// release can run more than once: each of its steps checks and clears its own pointer or flag, so
// running it after linger or abandon frees nothing twice.
QuicConnection::~QuicConnection() { release(); }

Strand& QuicConnection::strand() { return endpoint_->strand(); }

// The peer id is appended only once verify_peer has set it, so failures before that show the bare
// address.
std::string QuicConnection::peer_text() const {
  auto text = remote_address_.to_string();
  if (!remote_peer_.empty()) text += "/p2p/" + remote_peer_.to_string();
  return text;
}

// --- set-up -------------------------------------------------------------------

std::expected<void, std::string> QuicConnection::setup_tls(bool server) {
  // conn_ref_ goes to the session so that cb_get_conn and cb_verify find this connection. The
  // native handle lets ngtcp2's crypto callbacks drive the GnuTLS session.
  auto session = shared_.tls->new_session(server, &conn_ref_, cb_verify);
  if (!session) return std::unexpected(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

namespace {

struct ConnParams {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
};

// Settings and transport parameters common to both sides; init_server then adds the id fields.
ConnParams conn_params(const QuicConfig& cfg) {
  ConnParams p{};
  ngtcp2_settings_default(&p.settings);
  // ngtcp2 counts time from now_ns, the same clock every later call passes.
  p.settings.initial_ts = now_ns();
  p.settings.handshake_timeout = to_ns(cfg.handshake_timeout);
  p.settings.max_tx_udp_payload_size = kMaxUdpPayload;
  ngtcp2_transport_params_default(&p.params);
  // Both windows grow in rx_consumed, not by ngtcp2's own tuning: the
  // connection's within the transport's growth, a stream's to no more than
  // half the connection's.
  p.params.initial_max_stream_data_bidi_local = initial_stream_window(cfg);
  p.params.initial_max_stream_data_bidi_remote = initial_stream_window(cfg);
  // Unidirectional stream data and streams are both zero: only bidirectional streams are allowed,
  // which on_stream_open relies on.
  p.params.initial_max_stream_data_uni = 0;
  p.params.initial_max_data = initial_connection_window(cfg);
  p.params.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.params.initial_max_streams_uni = 0;
  p.params.max_idle_timeout = to_ns(cfg.max_idle_timeout);
  // The receive limit we advertise comes from kRxDatagramCapacity; the send limit above comes from
  // kMaxUdpPayload.
  p.params.max_udp_payload_size = kRxDatagramCapacity;
  return p;
}

}  // namespace

// Order matters: the ngtcp2 object, then TLS, then the source id registered with the endpoint so
// that replies are routed here, and only then the connection is counted. A failure before counting
// leaves counted_ false, so release does not decrement the count.
std::expected<void, std::string> QuicConnection::init_client() {
  auto p = conn_params(shared_.config);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_sa_len_},
                   {reinterpret_cast<sockaddr*>(&remote_sa_), remote_sa_len_},
                   nullptr};
  const auto callbacks = make_callbacks(false);
  // `this` becomes the user_data for every callback.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &p.settings,
                                      &p.params, nullptr, this);
      rv != 0) {
    // Nulled so that release never hands ngtcp2_conn_del the pointer of a failed create.
    conn_ = nullptr;
    return std::unexpected(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
  }
  if (auto r = setup_tls(false); !r) return r;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(shared_.config.keep_alive_interval));
  // Only our source id is registered, because the peer addresses its packets to it. The random
  // destination id serves only until the server picks its own.
  cids_.push_back(cid_key(scid));
  endpoint_->add_connection_id(cids_.back(), shared_from_this());
  shared_.connections.fetch_add(1);
  counted_ = true;
  return {};
}

// hd is the client's first Initial. original_dcid is present only when the client came back with a
// Retry token, and then hd.dcid is the id our Retry handed out.
std::expected<void, std::string> QuicConnection::init_server(const ngtcp2_pkt_hd& hd,
                                                             std::optional<ngtcp2_cid> original_dcid) {
  auto p = conn_params(shared_.config);
  // A copy of the header is kept for send_retry in handle_error. Its token pointer is cleared
  // because it refers to the packet buffer, and only the header fields are reused later.
  initial_ = hd;
  initial_.token = {};
  if (original_dcid) {
    // The client now addresses the id our Retry gave it; both ids go into the
    // transport parameters so that it can check nobody forged the Retry.
    p.params.original_dcid = *original_dcid;
    p.params.retry_scid = hd.dcid;
    p.params.retry_scid_present = 1;
    p.settings.token = hd.token;
  } else {
    p.params.original_dcid = hd.dcid;
  }
  // The stateless reset token for our first id is derived from the shared reset secret and the id,
  // so it can be computed again from those two alone.
  p.params.stateless_reset_token_present = 1;
  const ngtcp2_cid scid = random_cid();
  if (ngtcp2_crypto_generate_stateless_reset_token(p.params.stateless_reset_token, shared_.reset_secret.data(),
                                                   shared_.reset_secret.size(), &scid) != 0) {
    return std::unexpected(std::string("cannot derive a stateless reset token"));
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_sa_len_},
                   {reinterpret_cast<sockaddr*>(&remote_sa_), remote_sa_len_},
                   nullptr};
  const auto callbacks = make_callbacks(true);
  // The client's source id becomes our destination, and the version is the client's.
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &p.settings, &p.params,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return std::unexpected(fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
  }
  if (auto r = setup_tls(true); !r) return r;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(shared_.config.keep_alive_interval));
  // Until the client switches to our id, its packets carry the original
  // destination id it picked.
  cids_.push_back(cid_key(hd.dcid));
  endpoint_->add_connection_id(cids_.back(), shared_from_this());
  cids_.push_back(cid_key(scid));
  endpoint_->add_connection_id(cids_.back(), shared_from_this());
  shared_.connections.fetch_add(1);
  counted_ = true;
  return {};
}

// --- packets ------------------------------------------------------------------

void QuicConnection::on_datagram(std::span<const std::uint8_t> data, const sockaddr* from, socklen_t from_len) {
  // While Closing, ngtcp2 reads nothing more, and the saved close packet is sent back to the
  // datagram's sender. When tx_slot has no room, nothing is sent in reply to this datagram.
  if (state_ == State::Closing) {
    // Answer anything the peer still sends with our close, as QUIC asks.
    if (!close_packet_.empty()) {
      auto slot = endpoint_->tx_slot(shared_from_this());
      if (slot.size() >= close_packet_.size()) {
        std::memcpy(slot.data(), close_packet_.data(), close_packet_.size());
        endpoint_->tx_commit(close_packet_.size(), from, from_len);
      }
    }
    return;
  }
  // Draining sends nothing at all; Closed, or a freed ngtcp2 object, ignores the input.
  if (!conn_ || state_ == State::Draining || state_ == State::Closed) return;
  // The remote side of the path is the datagram's sender rather than remote_sa_, so ngtcp2 sees it
  // when the peer's address changes.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_sa_len_},
                   {const_cast<sockaddr*>(from), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ns());
  // Any nonzero result goes through handle_error, the peer's own close (NGTCP2_ERR_DRAINING)
  // included.
  if (rv != 0) handle_error(rv);
}

// Sorts ngtcp2 errors into two groups. The peer's close, a dropped connection, a retry, an idle
// timeout and a handshake timeout end in linger without a close of ours. Every other error records
// a cause, logs it and sends our CONNECTION_CLOSE. finish runs first each time, so waiters see the
// cause before the connection goes.
void QuicConnection::handle_error(int rv) {
  if (!conn_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // An application close with code 7 and reason "bye" reads "closed by peer with application
      // error 7: bye".
      ngtcp2_connection_close_error close_error;
      ngtcp2_conn_get_connection_close_error(conn_, &close_error);
      const auto* err = &close_error;
      std::string cause;
      if (err->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        cause = err->error_code == 0 ? "closed by peer"
                                     : fmt::format("closed by peer with application error {}", err->error_code);
      } else {
        cause = err->error_code == NGTCP2_NO_ERROR
                    ? "closed by peer"
                    : fmt::format("closed by peer with transport error 0x{:x}", err->error_code);
      }
      if (err->reasonlen > 0) {
        cause += fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(err->reason), err->reasonlen));
      }
      finish(std::move(cause));
      // Draining keeps the ids for three PTOs but sends nothing.
      linger(State::Draining);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      finish("connection dropped");
      linger(State::Closed);
      return;
    case NGTCP2_ERR_RETRY:
      // The client's first flight came out of order: ngtcp2 holds data it
      // cannot use yet and wants the address validated before buffering
      // more. The client starts afresh from the Retry; nothing was
      // established, so nothing is closed.
      if (direction_ == Direction::Inbound) {
        endpoint_->send_retry(initial_, reinterpret_cast<const sockaddr*>(&remote_sa_), remote_sa_len_);
      }
      finish("address validation requested");
      linger(State::Closed);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      finish("idle timeout");
      linger(State::Closed);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      log_handshake_failure({"abandoned", "inbound handshakes", "timed out"},
                            fmt::format("[QUIC] handshake with {} timed out", peer_text()));
      finish("handshake timed out");
      linger(State::Closed);
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string cause;
  // A TLS failure is reported to the peer as its TLS alert. When verify_peer set verify_error_,
  // that text names the refused certificate in place of the bare alert number.
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    cause = verify_error_.empty() ? fmt::format("TLS handshake failed (alert {})", alert)
                                  : fmt::format("peer certificate refused: {}", verify_error_);
    log_handshake_failure({"refused", "inbound handshakes", "TLS handshake failed"},
                          fmt::format("[QUIC] refused {}: {}", peer_text(), cause));
  } else {
    // Any other library error is turned by ngtcp2 into a transport error code.
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    cause = fmt::format("protocol error: {}", ngtcp2_strerror(rv));
    log_handshake_failure({"closed", "inbound handshakes", "protocol error"},
                          fmt::format("[QUIC] closing connection to {}: {}", peer_text(), cause));
  }
  finish(std::move(cause));
  send_close(ccerr);
}

// Lines are rate-limited only while an inbound handshake is still running; dials and established
// connections log each line through shared_.log.
void QuicConnection::log_handshake_failure(const RefusalLog::Kind& kind, std::string line) {
  // Anyone can start inbound handshakes at packet rate, and make each fail.
  if (direction_ == Direction::Inbound && state_ == State::Handshaking) {
    endpoint_->log_limited(kind, std::move(line));
  } else {
    shared_.log(line);
  }
}

// Builds the close packet once and keeps it in close_packet_, so on_datagram can repeat it while
// Closing. When ngtcp2 is already closing or draining, or writes nothing, the connection goes
// straight to Closed.
void QuicConnection::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    linger(State::Closed);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // A buffer the size of the largest packet we send, cut down to what ngtcp2 wrote.
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
  if (n <= 0) {
    linger(State::Closed);
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  close_packet_ = std::move(buf);
  auto slot = endpoint_->tx_slot(shared_from_this());
  // With a full batch the packet is not sent now, but it is kept and goes out in reply to the
  // peer's next datagram.
  if (slot.size() >= close_packet_.size()) {
    std::memcpy(slot.data(), close_packet_.data(), close_packet_.size());
    endpoint_->tx_commit(close_packet_.size(), ps.path.remote.addr, ps.path.remote.addrlen);
    // Flushed at once, since the close is the last thing this connection writes.
    endpoint_->flush();
  }
  linger(State::Closing);
}

// Takes one of two paths. Closed, or no ngtcp2 object, removes the connection from the endpoint in
// a posted job. Closing or Draining starts a wait of three PTOs that re-enters linger as Closed.
// Each handler holds a shared_ptr, so the object lives until it runs.
void QuicConnection::linger(State state) {
  state_ = state;
  if (state == State::Closed || !conn_) {
    state_ = State::Closed;
    timer_.cancel();
    // Forget the connection after the current callback chain has unwound.
    asio::post(strand(), [self = shared_from_this()] {
      self->endpoint_->remove_connection(*self);
      self->release();
    });
    return;
  }
  // Closing or draining: keep the ids for three probe time-outs so late
  // packets are recognised, then forget the connection.
  const auto pto = ngtcp2_conn_get_pto(conn_);
  // A PTO of 200 ms keeps the ids for 600 ms.
  timer_.expires_after(std::chrono::nanoseconds(3 * pto));
  // Cleared so that an earlier expiry wait, whose handler compares its own expiry with
  // armed_expiry_, does nothing if it still runs.
  armed_expiry_ = 0;
  timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec) return;
    self->linger(State::Closed);
  });
}

// Immediate teardown with no close packet and no linger: waiters are woken with "transport
// closed", and ngtcp2 and TLS are freed at once.
void QuicConnection::abandon() {
  finish("transport closed");
  state_ = State::Closed;
  timer_.cancel();
  release();
}

// Streams are marked closed and their send buffers freed first, so handles held elsewhere see a
// closed stream. Borrowed window growth goes back to the transport-wide pool, and the handshake
// and connection counts are each dropped once.
void QuicConnection::release() {
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->release_tx();
  }
  streams_.clear();
  send_queue_.clear();
  tx_held_ = 0;
  tx_budget_waiters_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  release_tls();
  if (rx_window_grown_ > 0) {
    shared_.give_back_window_growth(rx_window_grown_);
    rx_window_grown_ = 0;
  }
  if (handshaking_) {
    handshaking_ = false;
    endpoint_->end_handshake(*this);
  }
  if (counted_) {
    shared_.connections.fetch_sub(1);
    counted_ = false;
  }
}

// Only the first cause is kept: closed_flag_.exchange turns later calls into no-ops. Every stream,
// accept-queue, handshake, close, incoming and stream-credit waiter is woken, so each rechecks
// closed_flag_ and returns the cause.
void QuicConnection::finish(std::string cause) {
  if (closed_flag_.exchange(true)) return;
  close_cause_ = std::move(cause);
  for (auto& [id, s] : streams_) {
    s->readable.notify();
    s->writable.notify();
  }
  for (auto& s : accept_queue_) {
    s->readable.notify();
    s->writable.notify();
  }
  handshake_changed_.notify();
  closed_.notify();
  incoming_.notify();
  streams_available_.notify();
}

// Coalesces writes: however many calls come before the posted job runs, one write_packets and one
// flush follow.
void QuicConnection::schedule_write() {
  if (write_scheduled_) return;
  write_scheduled_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->write_packets();
    self->endpoint_->flush();
  });
}

// Writes and flushes in the caller's own turn on the strand, so stream data or credit goes out
// without waiting for a posted job.
void QuicConnection::write_now() {
  write_packets();
  endpoint_->flush();
}

// in_send_queue keeps a stream in send_queue_ at most once; a closed or reset stream is never
// queued.
void QuicConnection::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (s->in_send_queue || s->closed || s->tx_reset) return;
  s->in_send_queue = true;
  send_queue_.push_back(s);
}

// Fills packet slots until ngtcp2 has nothing more or the endpoint runs out of room. Each pass
// takes the first queued stream that still has unsent bytes or a pending FIN, dropping stale
// entries from the front. With no stream, ngtcp2 still writes acknowledgements and control frames.
// The MORE flag lets ngtcp2 pack several frames into one packet and report NGTCP2_ERR_WRITE_MORE.
void QuicConnection::write_packets() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ns();
  ngtcp2_vec vec[kMaxVecs];
  // Taken once: a reference count bumped and dropped per packet is not free.
  const auto self = shared_from_this();
  for (;;) {
    auto slot = endpoint_->tx_slot(self);
    if (slot.empty()) break;  // resumed when the socket drains
    std::shared_ptr<StreamState> s;
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      // A stream with only its FIN left is still picked, so an empty frame can carry the FIN.
      if (!front->closed && !front->tx_reset && (front->has_unsent() || (front->fin_requested && !front->fin_sent))) {
        s = front;
        break;
      }
      front->in_send_queue = false;
      send_queue_.erase(send_queue_.begin());
    }
    std::int64_t stream_id = -1;
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      stream_id = s->id();
      // unsent_vecs fills at most kMaxVecs pieces; what does not fit waits for a later packet.
      vcnt = s->unsent_vecs(vec);
      if (s->fin_requested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, slot.data(), slot.size(), &written, flags,
                                             stream_id, vec, vcnt, ts);
    // written is the number of stream bytes taken into the packet, or -1 for none. With 5000 bytes
    // unsent and 1200 written, 3800 remain and the stream goes to the back of the queue.
    if (s && written >= 0) {
      const bool all = static_cast<std::uint64_t>(written) == s->unsent();
      s->on_sent(static_cast<std::size_t>(written));
      // FIN counts as sent only when the packet took every remaining byte, because it travels with
      // the last one.
      if (all && s->fin_requested) s->fin_sent = true;
      // Round-robin: the stream goes to the back while it has more to send.
      send_queue_.erase(send_queue_.begin());
      if (s->has_unsent() || (s->fin_requested && !s->fin_sent)) {
        send_queue_.push_back(s);
      } else {
        s->in_send_queue = false;
      }
    }
    if (n < 0) {
      // Nothing has been committed yet; the next pass adds more frames before the packet is
      // finished.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // Flow control or a reset holds this stream back; it is queued again
        // by extend_max_stream_data.
        if (s && !send_queue_.empty() && send_queue_.front() == s) {
          send_queue_.erase(send_queue_.begin());
          s->in_send_queue = false;
        }
        continue;
      }
      handle_error(static_cast<int>(n));
      return;
    }
    // Zero means nothing is left to send, or congestion control allows no more packets now.
    if (n == 0) break;
    endpoint_->tx_commit(static_cast<std::size_t>(n), ps.path.remote.addr, ps.path.remote.addrlen);
  }
  // Sending changes ngtcp2's next expiry (loss detection, acknowledgements, idle), so the timer is
  // rearmed after every write.
  arm_timer();
}

void QuicConnection::arm_timer() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A wait that ends no later stays: it wakes early, finds nothing due and
  // waits again. Moving it would cancel it, and a cancelled wait still
  // completes, waking a thread for nothing, after nearly every packet.
  if (expiry == UINT64_MAX || (armed_expiry_ != 0 && armed_expiry_ <= expiry)) return;
  armed_expiry_ = expiry;
  const ngtcp2_tstamp now = now_ns();
  // An expiry already past gives a zero wait, which completes on a later turn of the strand.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The handler captures its own expiry, so only the most recently armed wait runs on_timer.
  timer_.async_wait([self = shared_from_this(), expiry](asio::error_code ec) {
    if (ec || self->armed_expiry_ != expiry) return;
    self->armed_expiry_ = 0;
    self->on_timer();
  });
}

// A wait armed for an earlier expiry can fire before ngtcp2's current one; then it only rearms.
// Otherwise ngtcp2 handles the due retransmission or timeout, and any packets it now owes are
// written.
void QuicConnection::on_timer() {
  if (!conn_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  if (ngtcp2_conn_get_expiry(conn_) > now_ns()) {
    arm_timer();
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ns()); rv != 0) {
    handle_error(rv);
    // Flushed in case handle_error queued a packet.
    endpoint_->flush();
    return;
  }
  write_packets();
  endpoint_->flush();
}

// --- handshake ----------------------------------------------------------------

int QuicConnection::verify_peer(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    verify_error_ = "no certificate";
    return -1;
  }
  // A peer may present a chain; anything but exactly one certificate is
  // refused by the verifier. Bound the count before building the list.
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned i = 0; i < std::min(count, 2u); ++i) chain.emplace_back(certs[i].data, certs[i].size);
  auto peer = tls::verify_certificate_chain(chain);
  if (!peer) {
    verify_error_ = fmt::format("{}", peer.error());
    return -1;
  }
  if (expected_peer_ && *expected_peer_ != peer->peer_id) {
    verify_error_ = fmt::format("peer id mismatch: expected {}, got {}", *expected_peer_, peer->peer_id);
    return -1;
  }
  remote_key_ = std::move(peer->public_key);
  remote_peer_ = std::move(peer->peer_id);
  return 0;
}

int QuicConnection::on_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                                   std::span<const std::uint8_t> data) {
  // After the handshake the only TLS message a peer may still send is a
  // session ticket (QUIC has no key update or renegotiation in TLS), and we
  // never resume sessions: with the session gone there is nothing to give
  // it to.
  if (!tls_) return 0;
  // With no session the bytes were dropped above by returning 0, without failing the connection.
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data.data(), data.size(), this);
}

// Inbound only: the server becomes Established here, leaves the endpoint's handshake counts, and
// is offered to the transport's accept queue; a dial waits for handshake_confirmed instead.
// NGTCP2_ERR_CALLBACK_FAILURE makes the packet read fail, so handle_error closes the connection as
// a protocol error.
int QuicConnection::on_handshake_completed() {
  if (remote_peer_.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // never verified: refuse
  if (direction_ == Direction::Inbound) {
    state_ = State::Established;
    if (handshaking_) {
      handshaking_ = false;
      endpoint_->end_handshake(*this);
    }
    // try_send fails when the accept queue is full or closed; the two cases are told apart below.
    if (!shared_.accepted.try_send(asio::error_code{}, shared_from_this())) {
      // A closed queue means the transport is closing: the stop it posted to
      // this endpoint closes this connection with the others, cleanly.
      // Refusing it here would tell the peer of an internal error, and the
      // log (whose reader may be gone by now) of a full queue.
      if (shared_.accepted.is_open()) {
        shared_.log(fmt::format("[QUIC] refused {}: too many connections waiting to be accepted", peer_text()));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    handshake_changed_.notify();
    // A server's handshake is confirmed once it completes.
    schedule_tls_release();
  }
  return 0;
}

int QuicConnection::on_handshake_confirmed() {
  // For a dial, the server confirms only after it accepted our certificate.
  if (direction_ == Direction::Outbound) {
    state_ = State::Established;
    handshake_changed_.notify();
    schedule_tls_release();
  }
  return 0;
}

void QuicConnection::schedule_tls_release() {
  // Not from inside the callback: ngtcp2 may be in the middle of a call into
  // GnuTLS. Packet protection keeps working without the session; ngtcp2 holds
  // the negotiated keys and ciphers itself.
  asio::post(strand(), [self = shared_from_this()] { self->release_tls(); });
}

// The native handle is cleared before deinit, so ngtcp2 no longer holds the session pointer.
void QuicConnection::release_tls() {
  if (!tls_) return;
  // Its handshake state, the peer's certificate and its buffers would
  // otherwise stay for as long as the connection does.
  if (conn_) ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

// Rechecks after every wake-up. The close cause takes precedence, so a connection closed right
// after it was established reports the cause.
asio::awaitable<std::expected<void, std::string>> QuicConnection::wait_handshake() {
  // self keeps the connection alive across each suspension; the other coroutines below do the
  // same.
  auto self = shared_from_this();
  for (;;) {
    if (closed_flag_.load()) co_return std::unexpected(close_cause_);
    if (state_ == State::Established) co_return std::expected<void, std::string>{};
    co_await handshake_changed_.wait();
  }
}

// ngtcp2 asks for extra ids to give the peer. Each one is random, gets a reset token from the
// shared secret, and is registered with the endpoint so packets carrying it find this connection.
int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, shared_.reset_secret.data(), shared_.reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cids_.push_back(cid_key(*cid));
  endpoint_->add_connection_id(cids_.back(), shared_from_this());
  return 0;
}

// The peer retired the id, so it leaves both our list and the endpoint's table.
int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
  const auto key = cid_key(*cid);
  std::erase(cids_, key);
  endpoint_->remove_connection_id(key);
  return 0;
}

// --- streams --------------------------------------------------------------------

std::unique_ptr<Stream> QuicConnection::make_handle(const std::shared_ptr<StreamState>& s) {
  return std::make_unique<QuicStream>(shared_from_this(), s);
}

// Called for streams the peer opens. Each is kept in streams_ and queued for accept_stream; it is
// created with true here and false for streams we open, which on_stream_close reads through
// remote().
int QuicConnection::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // none allowed by our parameters
  auto s = std::make_shared<StreamState>(id, true, strand(), shared_.config.stream_send_buffer,
                                         endpoint_->chunk_pool(), initial_stream_window(shared_.config));
  streams_.emplace(id, s);
  s->in_accept_queue = true;
  accept_queue_.push_back(std::move(s));
  incoming_.notify();
  return 0;
}

int QuicConnection::on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data) {
  auto it = streams_.find(id);
  // Data for a stream no longer in streams_ still used connection credit, which is handed back at
  // once so the connection window does not shrink.
  if (it == streams_.end()) {
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  auto& s = it->second;
  if (s->detached || s->rx_stopped) {
    // Nobody will read it: hand the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
  } else {
    // Flow control bounds what is buffered here: credit is returned only as
    // the reader consumes (stream_read).
    s->push_rx(data);
  }
  // The FIN is recorded even for a detached stream. A reader sees end of stream only once the
  // buffer is empty, because stream_read checks buffered bytes first.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->readable.notify();
  return 0;
}

// Acknowledged bytes leave the stream's send buffer. The drop in tx_held (10000 before and 6000
// after frees 4000) goes back to the connection budget, which may wake writers of other streams.
int QuicConnection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  const std::uint64_t held = it->second->tx_held();
  it->second->on_acked(offset, len);
  it->second->writable.notify();
  tx_released(held - it->second->tx_held());
  return 0;
}

// Called once a reader took n bytes. The connection gets n back, plus any growth its window asks
// for and the transport grants from its shared pool, which may be less than asked. The stream then
// gets n plus growth up to the smaller of its configured maximum and half the connection's current
// window: a 4 MiB connection window with an 8 MiB stream maximum lets the stream grow to 2 MiB.
void QuicConnection::rx_consumed(StreamState& s, std::uint64_t n) {
  const auto& cfg = shared_.config;
  const ngtcp2_tstamp now = now_ns();
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  std::uint64_t credit = n;
  if (const auto wanted = rx_window_.wanted(n, now, stat.smoothed_rtt, cfg.connection_receive_window); wanted > 0) {
    const std::uint64_t more = shared_.take_window_growth(wanted);
    rx_window_.grow(more);
    rx_window_grown_ += more;
    credit += more;
  }
  ngtcp2_conn_extend_max_offset(conn_, credit);
  // A closed stream gets no stream credit, while the connection credit above is returned
  // regardless.
  if (s.closed) return;
  // Half the connection's at most: one stream nobody reads never takes all
  // of the connection's window from the others.
  const std::uint64_t stream_limit = std::min(cfg.stream_receive_window, rx_window_.size() / 2);
  const std::uint64_t more = s.rx_window.wanted(n, now, stat.smoothed_rtt, stream_limit);
  s.rx_window.grow(more);
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), n + more);
}

// Room is the larger of what is left of the connection-wide budget and what is left of this
// stream's floor. A budget of 1 MiB with 1 MiB held gives no shared room, yet a stream holding 10
// KiB still has 54 KiB of floor room.
std::size_t QuicConnection::tx_budget_room(const StreamState& s) const {
  // The whole connection holds no more than one stream may: more streams
  // share the budget instead of each filling a buffer of its own, which
  // would spread the same throughput over many times the memory (and cache).
  const std::uint64_t budget = shared_.config.stream_send_buffer;
  const std::uint64_t shared_room = tx_held_ < budget ? budget - tx_held_ : 0;
  const std::uint64_t own = s.tx_held();
  const std::uint64_t floor_room = own < kTxStreamFloor ? kTxStreamFloor - own : 0;
  return static_cast<std::size_t>(std::max(shared_room, floor_room));
}

// The clamped subtraction keeps tx_held_ from wrapping below zero. Every writer blocked on the
// shared budget is woken once, and it registers again if there is still no room.
void QuicConnection::tx_released(std::uint64_t bytes) {
  tx_held_ -= std::min(tx_held_, bytes);
  if (bytes == 0 || tx_budget_waiters_.empty()) return;
  auto waiters = std::move(tx_budget_waiters_);
  tx_budget_waiters_.clear();
  for (auto& w : waiters) w->writable.notify();
}

// Removes the stream from streams_, so later callbacks for its id are ignored, and returns its
// send buffer to the budget. A remote stream grants the peer one more bidirectional stream, so the
// peer can keep opening streams as old ones finish.
int QuicConnection::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  s->closed = true;
  // A close with an application error before any FIN means the peer reset the stream, so readers
  // get an error rather than end of stream.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->rx_fin) s->rx_reset = true;
  const std::uint64_t held = s->tx_held();
  s->release_tx();
  tx_released(held);
  if (s->in_accept_queue) {
    // Never accepted: a peer must not pile up streams by opening and closing
    // them faster than we accept.
    std::erase(accept_queue_, s);
    s->in_accept_queue = false;
  }
  if (s->remote()) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  s->readable.notify();
  s->writable.notify();
  return 0;
}

// Unread buffered data is discarded, and its size is credited back to the connection so the peer's
// reset leaves no credit stranded.
int QuicConnection::on_stream_reset(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = it->second;
  s->rx_reset = true;
  ngtcp2_conn_extend_max_offset(conn_, s->discard_rx());
  s->readable.notify();
  return 0;
}

int QuicConnection::on_stop_sending(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // ngtcp2 answers STOP_SENDING with RESET_STREAM by itself.
  it->second->tx_reset = true;
  // The writer sees tx_reset and gets an error, and write_packets no longer picks the stream.
  it->second->writable.notify();
  return 0;
}

// The peer raised this stream's limit. The stream rejoins the send queue, because write_packets
// took it out when it was blocked.
int QuicConnection::on_extend_max_stream_data(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) enqueue_send(it->second);
  return 0;
}

// open_stream_on_strand waits on this after ngtcp2 reports the stream limit reached.
int QuicConnection::on_streams_available() {
  streams_available_.notify();
  return 0;
}

// Buffered bytes are returned before any end condition, so data received before a reset, FIN or
// close is still read. Each read returns credit and writes at once, so the peer learns of it
// without waiting for another packet. A FIN with an empty buffer returns 0, which means end of
// stream.
asio::awaitable<IoResult<std::size_t>> QuicConnection::stream_read(std::shared_ptr<StreamState> s,
                                                                   std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (s->rx_buffered() > 0) {
      if (buf.empty()) co_return std::size_t{0};
      const std::size_t n = s->read(buf);
      if (conn_) {
        rx_consumed(*s, n);
        write_now();
      }
      co_return n;
    }
    if (s->rx_reset) co_return std::unexpected(reset_error("stream reset by peer"));
    if (s->rx_stopped) co_return std::unexpected(reset_error("stream reset"));
    if (s->rx_fin) co_return std::size_t{0};
    if (closed_flag_.load()) co_return std::unexpected(reset_error(close_cause_));
    if (s->closed) co_return std::unexpected(reset_error("stream closed"));
    co_await s->readable.wait();
  }
}

// Takes at most the room tx_budget_room grants and returns how much was taken, which may be less
// than buf. When nothing fits, the writer waits. It joins tx_budget_waiters_ only when room was 0,
// i.e. both the budget and its floor were used up, because acknowledgements on any stream can then
// free room.
asio::awaitable<IoResult<std::size_t>> QuicConnection::stream_write(std::shared_ptr<StreamState> s,
                                                                    std::span<const std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (s->fin_requested) co_return std::unexpected(IoError{IoErrorKind::BrokenPipe, "stream closed for writing"});
    if (s->tx_reset) co_return std::unexpected(reset_error("stream stopped by peer"));
    if (closed_flag_.load()) co_return std::unexpected(reset_error(close_cause_));
    if (s->closed) co_return std::unexpected(reset_error("stream closed"));
    if (buf.empty()) co_return std::size_t{0};
    const std::size_t room = tx_budget_room(*s);
    const std::uint64_t held = s->tx_held();
    if (const std::size_t n = s->write(buf.first(std::min(buf.size(), room))); n > 0) {
      // The connection total grows by the change in the stream's held bytes, keeping it in step
      // with the streams' own counts.
      tx_held_ += s->tx_held() - held;
      enqueue_send(s);
      write_now();
      co_return n;
    }
    // Woken by its own acknowledgements, or by any stream's once the
    // connection's budget is what holds it back.
    if (room == 0 && std::find(tx_budget_waiters_.begin(), tx_budget_waiters_.end(), s) == tx_budget_waiters_.end()) {
      tx_budget_waiters_.push_back(s);
    }
    co_await s->writable.wait();
  }
}

// A second close is treated as done. The FIN is queued and written at once; write_packets marks it
// sent only after all data before it has gone.
asio::awaitable<IoResult<void>> QuicConnection::stream_close_write(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  if (s->fin_requested) co_return IoResult<void>{};
  if (s->tx_reset) co_return std::unexpected(reset_error("stream stopped by peer"));
  if (closed_flag_.load()) co_return std::unexpected(reset_error(close_cause_));
  if (s->closed) co_return std::unexpected(reset_error("stream closed"));
  s->fin_requested = true;
  enqueue_send(s);
  write_now();
  co_return IoResult<void>{};
}

// Aborts both halves with code 0: ngtcp2 sends RESET_STREAM and STOP_SENDING, unread bytes are
// credited back to the connection, and the write is scheduled rather than done inline. The flags
// are set even on a closed stream, so its waiters return errors.
void QuicConnection::stream_reset(const std::shared_ptr<StreamState>& s) {
  if (conn_ && !s->closed) {
    ngtcp2_conn_shutdown_stream(conn_, s->id(), 0);
    ngtcp2_conn_extend_max_offset(conn_, s->discard_rx());
    schedule_write();
  }
  s->tx_reset = true;
  s->rx_stopped = true;
  s->readable.notify();
  s->writable.notify();
}

// Called when the handle is dropped. detached makes on_stream_data return credit for any further
// data at once, and bytes already buffered are discarded and credited too.
void QuicConnection::stream_detach(const std::shared_ptr<StreamState>& s) {
  s->detached = true;
  if (!conn_ || s->closed) return;
  // A dropped handle finishes its writing half gracefully and stops the
  // peer's, so neither side waits on it.
  if (!s->fin_requested && !s->tx_reset) {
    s->fin_requested = true;
    enqueue_send(s);
  }
  if (!s->rx_fin && !s->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn_, s->id(), 0);
    s->rx_stopped = true;
  }
  ngtcp2_conn_extend_max_offset(conn_, s->discard_rx());
  schedule_write();
}

// --- Connection interface -------------------------------------------------------

asio::awaitable<IoResult<std::unique_ptr<Stream>>> QuicConnection::open_stream() {
  // Hops onto the strand (see on_strand), since streams_ and the ngtcp2 object are only used
  // there.
  co_return co_await on_strand(strand(), open_stream_on_strand());
}

// Opens a bidirectional stream, or waits for the peer to raise the stream limit and tries again.
// Any other ngtcp2 error, or a closed connection, ends the attempt.
asio::awaitable<IoResult<std::unique_ptr<Stream>>> QuicConnection::open_stream_on_strand() {
  auto self = shared_from_this();
        for (;;) {
          if (self->closed_flag_.load() || !self->conn_) co_return std::unexpected(reset_error(self->close_cause_));
          std::int64_t id = -1;
          const int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
          if (rv == 0) {
            auto s = std::make_shared<StreamState>(id, false, self->strand(), self->shared_.config.stream_send_buffer,
                                                   self->endpoint_->chunk_pool(),
                                                   initial_stream_window(self->shared_.config));
            self->streams_.emplace(id, s);
            co_return self->make_handle(s);
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::unexpected(IoError{IoErrorKind::Other, ngtcp2_strerror(rv)});
          }
          co_await self->streams_available_.wait();
        }
}

asio::awaitable<IoResult<std::unique_ptr<Stream>>> QuicConnection::accept_stream() {
  co_return co_await on_strand(strand(), accept_stream_on_strand());
}

// Streams come out in the order the peer opened them. Queued streams are still handed out after
// the connection closed; only an empty queue reports the close cause.
asio::awaitable<IoResult<std::unique_ptr<Stream>>> QuicConnection::accept_stream_on_strand() {
  auto self = shared_from_this();
        for (;;) {
          if (!self->accept_queue_.empty()) {
            auto s = std::move(self->accept_queue_.front());
            self->accept_queue_.erase(self->accept_queue_.begin());
            s->in_accept_queue = false;
            co_return self->make_handle(s);
          }
          if (self->closed_flag_.load()) co_return std::unexpected(reset_error(self->close_cause_));
          co_await self->incoming_.wait();
        }
}

// Callable from any thread, because all of the work is posted to the strand. A close after the
// connection already ended does nothing. The reason is both the recorded cause and the text of the
// close frame, but during the handshake the peer gets only the transport error APPLICATION_ERROR,
// without the text.
void QuicConnection::close(std::uint64_t error_code, std::string reason) {
  asio::post(strand(), [self = shared_from_this(), error_code, reason = std::move(reason)] {
    if (self->closed_flag_.load() || !self->conn_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->finish(reason.empty() ? std::string("closed locally") : "closed locally: " + reason);
    if (self->state_ == State::Handshaking) {
      // Application errors cannot be sent before the handshake completes.
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
    }
    self->send_close(ccerr);
  });
}

asio::awaitable<std::string> QuicConnection::wait_closed() {
  co_return co_await on_strand(strand(), wait_closed_on_strand());
}

// Returns the cause recorded by finish, at once if the connection has already ended.
asio::awaitable<std::string> QuicConnection::wait_closed_on_strand() {
  auto self = shared_from_this();
  while (!closed_flag_.load()) co_await closed_.wait();
  co_return close_cause_;
}

}  // namespace p2p::quic
