/*
 * Builds the certificate this side presents in the libp2p TLS handshake, and the messages for the
 * verifier's errors. make_certificate generates a throw-away Ed25519 key and self-signs a
 * certificate on it that carries the libp2p extension, built by encode_signed_key over the host
 * key's signature of signed_key_message. The order matters: the SubjectPublicKeyInfo exists only
 * once the key is set, the host key signs those bytes, and the certificate is signed only after
 * the extension is added, so the self-signature covers it. Every GnuTLS failure ends in
 * GenerationFailed.
 */
#include "p2p/tls/tls_certificate.h"

#include <algorithm>
#include <sodium.h>

#include <array>

#include "p2p/identity/sodium.h"
#include "p2p/tls/gnutls_handles.h"

namespace p2p::tls {
namespace {

using std::chrono::hours;
// Backdates notBefore so that a peer whose clock runs up to an hour behind ours still finds the
// certificate valid.
constexpr auto kClockSkewAllowance = hours(1);
// 24 * 365 * 100 = 876,000 hours, a hundred years of 365 days.
constexpr auto kValidity = hours(24 * 365 * 100);
constexpr std::string_view kCommonName = "libp2p";

// Writes a DER length in its shortest form, as der::read_element insists. Below 0x80 it is one
// byte; otherwise it is 0x80 plus the byte count, followed by the big-endian bytes. For example,
// 300 (0x012c) becomes 0x82 0x01 0x2c.
void append_der_length(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::array<std::uint8_t, 8> be{};
  std::size_t n = 0;
  // Collects the bytes least significant first, so they are emitted in reverse below; length is at
  // least 0x80 here, so n is at least 1.
  for (auto v = length; v > 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(be[--n]);
}

void append_der(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  append_der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace

std::string_view to_string(CertificateError error) {
  switch (error) {
    case CertificateError::GenerationFailed: return "could not generate the TLS certificate";
    case CertificateError::ChainLength: return "peer did not present exactly one certificate";
    case CertificateError::TooLarge: return "peer certificate too large";
    case CertificateError::Malformed: return "malformed peer certificate";
    case CertificateError::NotYetValid: return "peer certificate not yet valid";
    case CertificateError::Expired: return "peer certificate expired";
    case CertificateError::WeakSignatureAlgorithm: return "peer certificate signed with a weak or unknown algorithm";
    case CertificateError::ExplicitCurveParameters: return "peer certificate key does not use a named curve";
    case CertificateError::UniqueIdentifierPresent: return "peer certificate carries a deprecated unique identifier";
    case CertificateError::BadSelfSignature: return "peer certificate self-signature is invalid";
    case CertificateError::UnknownCriticalExtension: return "peer certificate has an unknown critical extension";
    case CertificateError::MissingExtension: return "peer certificate lacks the libp2p extension";
    case CertificateError::DuplicateExtension: return "peer certificate carries the libp2p extension twice";
    case CertificateError::MalformedExtension: return "malformed libp2p extension in peer certificate";
    case CertificateError::UnsupportedHostKey: return "peer host key type is not supported";
    case CertificateError::BadExtensionSignature: return "libp2p extension signature is invalid";
  }
  return "invalid peer certificate";
}

// The two OCTET STRINGs go into their own buffer first, because the SEQUENCE header needs their
// total length; verify_signed_key reads these same tags back.
std::vector<std::uint8_t> encode_signed_key(const PublicKey& host_key, std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> content;
  append_der(content, 0x04, host_key.encode());
  append_der(content, 0x04, signature);
  std::vector<std::uint8_t> out;
  append_der(out, 0x30, content);
  return out;
}

// With the 21-byte prefix and a 44-byte Ed25519 SubjectPublicKeyInfo, the message is 65 bytes,
// prefix first.
std::vector<std::uint8_t> signed_key_message(std::span<const std::uint8_t> subject_public_key_info) {
  // Sized once and filled by copy: g++ 12 at -O3 reports a false
  // out-of-bounds access for an insert after a range construction.
  std::vector<std::uint8_t> message(kSignaturePrefix.size() + subject_public_key_info.size());
  auto rest = std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), message.begin());
  std::copy(subject_public_key_info.begin(), subject_public_key_info.end(), rest);
  return message;
}

std::expected<CertifiedKey, CertificateError> make_certificate(const Keypair& host,
                                                               std::chrono::system_clock::time_point now) {
  // One error value serves every failure; the handles are unique_ptrs, so each early return frees
  // what GnuTLS allocated.
  const auto fail = std::unexpected(CertificateError::GenerationFailed);
  ensure_sodium();
  auto key = make_privkey();
  auto crt = make_crt();
  auto pub = make_pubkey();
  if (!key || !crt || !pub) return fail;
  // A throw-away Ed25519 key, unrelated to the host key as the handshake
  // requires. Every handshake signs with it once and each peer checks it
  // twice (the self-signature, the CertificateVerify): Ed25519 does all
  // three several times faster than ECDSA P-256, and the libp2p TLS
  // verifiers of js-libp2p's and rust-libp2p's QUIC accept it.
  if (gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519, 0, 0) < 0) return fail;
  std::array<std::uint8_t, 16> serial{};
  randombytes_buf(serial.data(), serial.size());
  // Clearing the top bit keeps the INTEGER positive and setting 0x40 makes the first byte nonzero,
  // so the encoding keeps all 16 bytes: 0x9f becomes 0x5f.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x40);  // positive, no leading zero
  const auto not_before = std::chrono::system_clock::to_time_t(now - kClockSkewAllowance);
  const auto not_after = std::chrono::system_clock::to_time_t(now + kValidity);
  // The chain stops at the first failing call; pub is read from the certificate, so the key must
  // be set before it.
  if (gnutls_x509_crt_set_version(crt.get(), 3) < 0 ||
      gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()) < 0 ||
      gnutls_x509_crt_set_activation_time(crt.get(), not_before) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt.get(), not_after) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName.data(),
                                    kCommonName.size()) < 0 ||
      gnutls_x509_crt_set_key(crt.get(), key.get()) < 0 || gnutls_pubkey_import_x509(pub.get(), crt.get(), 0) < 0) {
    return fail;
  }
  gnutls_datum_t spki_datum{};
  // The host key signs these DER bytes, and the verifier rebuilds the message from the
  // SubjectPublicKeyInfo as found in the certificate, so the two encodings must agree.
  if (gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki_datum) < 0) return fail;
  const auto spki = take_datum(spki_datum);
  const auto extension = encode_signed_key(host.public_key(), host.sign(signed_key_message(spki)));
  const std::string oid(kExtensionOid);
  // Critical, as js-libp2p and rust-libp2p mark it: a peer that cannot read
  // it cannot authenticate us anyway.
  if (gnutls_x509_crt_set_extension_by_oid(crt.get(), oid.c_str(), extension.data(), extension.size(), 1) < 0 ||
      gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_UNKNOWN, 0) < 0) {
    return fail;
  }
  gnutls_datum_t cert_datum{};
  if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_datum) < 0) return fail;
  CertifiedKey out;
  out.certificate_der = take_datum(cert_datum);
  gnutls_datum_t key_datum{};
  // Unencrypted PKCS#8, with no password, as CertifiedKey documents; on failure the already
  // exported certificate is dropped along with out.
  if (gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_datum) < 0) {
    return fail;
  }
  out.private_key_der = take_datum(key_datum);
  return out;
}

}  // namespace p2p::tls
