#pragma once

// GnuTLS configuration shared by every connection of one transport: our
// self-signed libp2p certificate on a fresh key, TLS 1.3 only, ALPN "libp2p".

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>

#include "p2p/identity/keypair.h"
#include "p2p/tls/tls_certificate.h"

struct ngtcp2_crypto_conn_ref;

namespace p2p::quic {

class TlsContext {
 public:
  static std::expected<std::unique_ptr<TlsContext>, std::string> create(const Keypair& identity);
  // Presents the given certificate as it is (tests use it to present bad ones).
  static std::expected<std::unique_ptr<TlsContext>, std::string> create(const tls::CertifiedKey& certificate);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session set up for QUIC on one side. `conn_ref` must outlive the session:
  // ngtcp2's GnuTLS hooks find the connection through it. `verify` is called
  // with the peer's certificates during the handshake.
  std::expected<gnutls_session_t, std::string> new_session(bool server, ngtcp2_crypto_conn_ref* conn_ref,
                                                           gnutls_certificate_verify_function* verify) const;

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace p2p::quic
