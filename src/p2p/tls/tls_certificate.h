#pragma once

// The certificate of the libp2p TLS handshake.
//
// Each side presents a self-signed X.509 certificate on a throw-away Ed25519
// key, made once per transport and reused by its connections. The host identity travels in the libp2p extension (OID
// 1.3.6.1.4.1.53594.1.1): DER SEQUENCE { publicKey OCTET STRING (protobuf
// PublicKey), signature OCTET STRING }, the signature being the host key's
// over "libp2p-tls-handshake:" followed by the certificate's
// SubjectPublicKeyInfo DER. The peer id of a connection comes only from
// verify_certificate_chain().
//
// Pure code (GnuTLS and libsodium, no I/O) so the verifier can be fuzzed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/identity/keypair.h"
#include "p2p/identity/peer_id.h"

namespace p2p::tls {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// Our certificates are about 450 bytes; an RSA one stays far below this.
inline constexpr std::size_t kMaxCertificateBytes = 16 * 1024;

enum class CertificateError {
  GenerationFailed,
  ChainLength,
  TooLarge,
  Malformed,
  NotYetValid,
  Expired,
  WeakSignatureAlgorithm,
  ExplicitCurveParameters,
  UniqueIdentifierPresent,
  BadSelfSignature,
  UnknownCriticalExtension,
  MissingExtension,
  DuplicateExtension,
  MalformedExtension,
  UnsupportedHostKey,
  BadExtensionSignature,
};

std::string_view to_string(CertificateError error);

// A certificate and its private key, both DER (the key as unencrypted
// PKCS#8), in the form gnutls_certificate_set_x509_key_mem2 takes with
// GNUTLS_X509_FMT_DER.
struct CertifiedKey {
  std::vector<std::uint8_t> certificate_der;
  std::vector<std::uint8_t> private_key_der;
};

// A fresh key and certificate for `host`, valid from an hour before `now`
// (tolerating clock skew) for a hundred years.
std::expected<CertifiedKey, CertificateError> make_certificate(
    const Keypair& host, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct VerifiedPeer {
  PublicKey public_key;
  PeerId peer_id;
};

// Verifies a peer's certificate: its validity at `now`, its self-signature
// over the exact TBS bytes, its algorithms, its critical extensions and the
// libp2p extension with the host key's signature over the exact
// SubjectPublicKeyInfo bytes.
std::expected<VerifiedPeer, CertificateError> verify_certificate(
    std::span<const std::uint8_t> der, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same for the chain a peer presented, which must hold exactly one
// certificate.
std::expected<VerifiedPeer, CertificateError> verify_certificate_chain(
    std::span<const std::span<const std::uint8_t>> chain,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The extension's value: DER SEQUENCE of the two OCTET STRINGs.
std::vector<std::uint8_t> encode_signed_key(const PublicKey& host_key, std::span<const std::uint8_t> signature);

// What the host key signs: the prefix followed by the SubjectPublicKeyInfo.
std::vector<std::uint8_t> signed_key_message(std::span<const std::uint8_t> subject_public_key_info);

}  // namespace p2p::tls

template <>
struct fmt::formatter<p2p::tls::CertificateError> : fmt::formatter<std::string_view> {
  auto format(p2p::tls::CertificateError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::tls::to_string(e), ctx);
  }
};
