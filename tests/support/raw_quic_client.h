#pragma once

// A QUIC client driven by hand through ngtcp2, for tests and benchmarks that
// play a peer the transport must withstand: it sends only what it is told to
// and answers nothing on its own, so a caller can stop a handshake wherever
// it likes (after its Initial, after answering a Retry, ...).

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "p2p/quic/transport_shared.h"
#include "p2p/tls/tls_context.h"

namespace testsupport {

inline constexpr std::size_t kRawCidLength = 16;

inline ngtcp2_cid random_cid(std::size_t length = kRawCidLength) {
  ngtcp2_cid c{};
  c.datalen = length;
  gnutls_rnd(GNUTLS_RND_NONCE, c.data, length);
  return c;
}

class RawQuicClient {
 public:
  // A client handshake over `path` (its local and the server's address) with
  // `scid` as its own connection id; nullptr when ngtcp2 or TLS refuses.
  static std::unique_ptr<RawQuicClient> create(const p2p::quic::TlsContext& tls, const ngtcp2_path& path,
                                               const ngtcp2_cid& scid, std::uint64_t max_streams_bidi) {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      cid->datalen = cidlen;
      gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen);
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = p2p::quic::now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = max_streams_bidi;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    auto c = std::unique_ptr<RawQuicClient>(new RawQuicClient);
    const auto dcid = random_cid();
    if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               nullptr) != 0) {
      c->conn_ = nullptr;
      return nullptr;
    }
    c->ref_.user_data = c->conn_;
    // Whatever certificate the server shows is taken: the peer this plays
    // does not care who it talks to.
    auto session = tls.new_session(false, &c->ref_, [](gnutls_session_t) { return 0; });
    if (!session) return nullptr;
    c->tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    return c;
  }

  RawQuicClient(const RawQuicClient&) = delete;
  RawQuicClient& operator=(const RawQuicClient&) = delete;
  ~RawQuicClient() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // Takes one datagram from the server; false when ngtcp2 refuses it.
  bool read(const ngtcp2_path& path, std::span<const std::uint8_t> datagram) {
    const ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), p2p::quic::now_ns()) == 0;
  }

  // The next datagram it has to send; empty when there is none.
  std::vector<std::uint8_t> next_datagram() {
    std::vector<std::uint8_t> buf(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), p2p::quic::now_ns());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  RawQuicClient() = default;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{[](ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); },
                              nullptr};
};

}  // namespace testsupport
