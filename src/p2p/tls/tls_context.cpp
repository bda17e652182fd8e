/*
 * Builds one GnuTLS credential set and one compiled priority cache per context, then stamps out
 * QUIC-ready sessions that share them. The identity overload first makes a certificate and hands
 * it to the certificate overload, which allocates credentials, loads the DER certificate and key,
 * and compiles the priority string; on any failure the half-built context is dropped and its
 * destructor frees whatever handles were set. new_session ties each session to ngtcp2's hooks, the
 * ALPN and the caller's verify callback.
 */
#include "p2p/tls/tls_context.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "p2p/tls/tls_certificate.h"

namespace p2p::quic {
namespace {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode. X25519 leads
// the key-exchange groups, as it costs a fraction of the NIST curves; P-256
// and P-384 stay for peers without it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Prefixes GnuTLS's message for `rv` with the step that failed, giving the "what: reason" form
// every error here uses.
std::string gnutls_failure(const char* what, int rv) { return fmt::format("{}: {}", what, gnutls_strerror(rv)); }

}  // namespace

// Errors from certificate generation come back prefixed with "certificate: ", keeping them apart
// from the GnuTLS step names.
std::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::create(const Keypair& identity) {
  auto cert = tls::make_certificate(identity);
  if (!cert) return std::unexpected(fmt::format("certificate: {}", cert.error()));
  // The certificate only has to live through this call, because the DER bytes are loaded into the
  // credentials before it returns.
  return create(*cert);
}

std::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::create(const tls::CertifiedKey& certificate) {
  auto cert = &certificate;
  // The constructor is private, so the object is made with new rather than make_unique.
  std::unique_ptr<TlsContext> ctx(new TlsContext());
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_); rv < 0) {
    // Cleared so the destructor does not free a handle whose allocation failed.
    ctx->credentials_ = nullptr;
    return std::unexpected(gnutls_failure("credentials", rv));
  }
  // gnutls_datum_t holds a non-const pointer, so the const is cast away here, and the sizes are
  // narrowed to unsigned.
  gnutls_datum_t c{const_cast<std::uint8_t*>(cert->certificate_der.data()),
                   static_cast<unsigned>(cert->certificate_der.size())};
  gnutls_datum_t k{const_cast<std::uint8_t*>(cert->private_key_der.data()),
                   static_cast<unsigned>(cert->private_key_der.size())};
  // If this fails, credentials_ is already set and is freed when `ctx` goes out of scope.
  if (int rv = gnutls_certificate_set_x509_key_mem(ctx->credentials_, &c, &k, GNUTLS_X509_FMT_DER); rv < 0) {
    return std::unexpected(gnutls_failure("certificate", rv));
  }
  if (int rv = gnutls_priority_init(&ctx->priority_, kPriority, nullptr); rv < 0) {
    ctx->priority_ = nullptr;
    return std::unexpected(gnutls_failure("priority", rv));
  }
  return ctx;
}

// Each handle is freed only if set, which lets the destructor handle a context that create
// abandoned partway.
TlsContext::~TlsContext() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::expected<gnutls_session_t, std::string> TlsContext::new_session(bool server, ngtcp2_crypto_conn_ref* conn_ref,
                                                                     gnutls_certificate_verify_function* verify) const {
  gnutls_session_t s = nullptr;
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect or send one.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv < 0) return std::unexpected(gnutls_failure("session", rv));
  // Once gnutls_init has succeeded, every later failure must free the session, so each error path
  // goes through this.
  auto fail = [&](const char* what, int rv) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_failure(what, rv));
  };
  // ngtcp2's hooks read the connection back from the session pointer.
  gnutls_session_set_ptr(s, conn_ref);
  // The ngtcp2 helpers return no GnuTLS code, so their failure is reported as
  // GNUTLS_E_INTERNAL_ERROR.
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("quic hooks", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set(s, priority_)) < 0) return fail("priority", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0) return fail("credentials", rv);
  static constexpr char kAlpn[] = "libp2p";
  // sizeof minus one leaves out the terminating NUL, so the ALPN sent is the six bytes of
  // "libp2p".
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof(kAlpn) - 1};
  // With MANDATORY, the handshake fails unless the peer also agrees on this protocol.
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail("alpn", rv);
  // Servers demand a client certificate, so both sides get authenticated through `verify`.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // Our own check replaces GnuTLS's chain verification: libp2p certificates
  // are self-signed and authenticated by the host key inside them.
  gnutls_session_set_verify_function(s, verify);
  // The caller owns the returned session and must release it with gnutls_deinit.
  return s;
}

}  // namespace p2p::quic
