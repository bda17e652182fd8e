/*
 * Checks a peer's handshake certificate and yields the host key and peer id it proves.
 * verify_certificate caps the size, then split_certificate walks the DER with der_reader to reject
 * odd shapes and keep the exact TBS, SubjectPublicKeyInfo and signature bytes, while GnuTLS parses
 * the same bytes for the validity times, the signature algorithm and the extensions. The checks
 * run in a fixed order, each returning its own CertificateError at the first failure: structure,
 * validity, algorithm strength, self-signature, the extension scan, and last verify_signed_key,
 * which checks the host key's signature over the prefix and those SubjectPublicKeyInfo bytes.
 */
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include "p2p/identity/sodium.h"
#include "p2p/tls/der_reader.h"
#include "p2p/tls/gnutls_handles.h"
#include "p2p/tls/tls_certificate.h"

namespace p2p::tls {
namespace {

using Error = CertificateError;

// More extensions than this is not a libp2p certificate.
constexpr int kMaxExtensions = 32;
// These context tags are read through the tag-checking read_element, which advances only on a
// match, so an absent optional element leaves the cursor where it was.
constexpr std::uint8_t kContextVersion = 0xa0;
constexpr std::uint8_t kContextIssuerUid = 0x81;
constexpr std::uint8_t kContextSubjectUid = 0x82;
constexpr std::uint8_t kContextExtensions = 0xa3;
// id-ecPublicKey, 1.2.840.10045.2.1
constexpr std::array<std::uint8_t, 7> kEcPublicKeyOid{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
// id-Ed25519, 1.3.101.112
constexpr std::array<std::uint8_t, 3> kEd25519Oid{0x2b, 0x65, 0x70};

// Critical extensions whose meaning we know; none of them restricts a
// self-signed handshake certificate in a way that matters here.
constexpr std::array<std::string_view, 4> kUnderstoodCritical{
    "2.5.29.15",  // key usage
    "2.5.29.17",  // subject alternative name
    "2.5.29.19",  // basic constraints
    "2.5.29.37",  // extended key usage
};

// The exact bytes the checks need, as sent.
struct RawCertificate {
  // tbs and spki are whole elements, header included, because that is what the signatures cover;
  // signature excludes the unused-bits byte.
  std::span<const std::uint8_t> tbs;
  std::span<const std::uint8_t> spki;
  std::span<const std::uint8_t> signature;
  // The raw public key when the certificate is on an Ed25519 key.
  std::span<const std::uint8_t> ed25519_key;
};

std::expected<RawCertificate, Error> split_certificate(std::span<const std::uint8_t> der) {
  auto rest = der;
  auto cert = der::read_element(rest, der::kSequence);
  if (!cert || !rest.empty()) return std::unexpected(Error::Malformed);
  auto body = cert->content;
  auto tbs = der::read_element(body, der::kSequence);
  auto outer_alg = der::read_element(body, der::kSequence);
  auto sig = der::read_element(body, der::kBitString);
  if (!tbs || !outer_alg || !sig || !body.empty()) return std::unexpected(Error::Malformed);
  // The unused-bits count of a signature is always zero.
  if (sig->content.empty() || sig->content[0] != 0) return std::unexpected(Error::Malformed);

  auto t = tbs->content;
  // The version is optional; the result is ignored, and t moves only if the version is present.
  der::read_element(t, kContextVersion);
  auto serial = der::read_element(t, der::kInteger);
  auto inner_alg = der::read_element(t, der::kSequence);
  auto issuer = der::read_element(t, der::kSequence);
  auto validity = der::read_element(t, der::kSequence);
  auto subject = der::read_element(t, der::kSequence);
  auto spki = der::read_element(t, der::kSequence);
  if (!serial || !inner_alg || !issuer || !validity || !subject || !spki) return std::unexpected(Error::Malformed);
  // The algorithm inside the TBS must match the outer one byte for byte, parameters included.
  if (!std::ranges::equal(inner_alg->whole, outer_alg->whole)) return std::unexpected(Error::Malformed);
  // These checks fire only when the next element carries a unique-identifier tag, so a certificate
  // without them passes untouched.
  if (der::read_element(t, kContextIssuerUid) || der::read_element(t, kContextSubjectUid)) {
    return std::unexpected(Error::UniqueIdentifierPresent);
  }
  // Extensions are optional here and are read by GnuTLS later; any byte left after them is
  // Malformed.
  der::read_element(t, kContextExtensions);
  if (!t.empty()) return std::unexpected(Error::Malformed);

  auto s = spki->content;
  auto key_alg = der::read_element(s, der::kSequence);
  auto key_bits = der::read_element(s, der::kBitString);
  if (!key_alg || !key_bits || !s.empty()) return std::unexpected(Error::Malformed);
  auto a = key_alg->content;
  auto alg_oid = der::read_element(a, der::kObjectId);
  if (!alg_oid) return std::unexpected(Error::Malformed);
  // A named curve is a single OID after the algorithm OID. Explicit parameters are a SEQUENCE,
  // which fails the OID read, and any extra element fails the emptiness test.
  if (std::ranges::equal(alg_oid->content, kEcPublicKeyOid)) {
    // Explicit curve parameters would let a peer pick its own curve.
    auto curve = der::read_element(a, der::kObjectId);
    if (!curve || !a.empty()) return std::unexpected(Error::ExplicitCurveParameters);
  }
  RawCertificate raw{tbs->whole, spki->whole, sig->content.subspan(1), {}};
  const auto bits = key_bits->content;
  // The BIT STRING of an Ed25519 key is a zero unused-bits byte followed by the 32-byte key, 33
  // bytes in all. Any other shape leaves ed25519_key empty, which check_self_signature then
  // rejects.
  if (std::ranges::equal(alg_oid->content, kEd25519Oid) && bits.size() == 1 + crypto_sign_PUBLICKEYBYTES &&
      bits[0] == 0) {
    raw.ed25519_key = bits.subspan(1);
  }
  return raw;
}

// EdDSA hashes internally and passes outright. Other algorithms need a known hash of at least 32
// bytes, so SHA-1's 20 bytes fail and SHA-256's 32 pass.
bool strong_signature_algorithm(gnutls_sign_algorithm_t algorithm) {
  if (algorithm == GNUTLS_SIGN_EDDSA_ED25519 || algorithm == GNUTLS_SIGN_EDDSA_ED448) return true;
  const auto hash = gnutls_sign_get_hash_algorithm(algorithm);
  return hash != GNUTLS_DIG_UNKNOWN && gnutls_hash_get_len(hash) >= 32;
}

std::expected<std::vector<std::uint8_t>, Error> libp2p_extension(gnutls_x509_crt_t crt) {
  std::optional<std::vector<std::uint8_t>> found;
  // Walks the extensions by index until GnuTLS reports none left; reaching kMaxExtensions first is
  // Malformed.
  for (int idx = 0;; ++idx) {
    if (idx == kMaxExtensions) return std::unexpected(Error::Malformed);
    std::array<char, 128> oid{};
    std::size_t oid_size = oid.size();
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, idx, oid.data(), &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // Any other negative code, such as an OID too long for the 128-byte buffer, makes the
    // certificate Malformed.
    if (rc < 0) return std::unexpected(Error::Malformed);
    const std::string_view name(oid.data());
    if (name == kExtensionOid) {
      if (found) return std::unexpected(Error::DuplicateExtension);
      gnutls_datum_t data{};
      if (gnutls_x509_crt_get_extension_data2(crt, idx, &data) < 0) return std::unexpected(Error::MalformedExtension);
      found = take_datum(data);
    } else if (critical && std::ranges::find(kUnderstoodCritical, name) == kUnderstoodCritical.end()) {
      return std::unexpected(Error::UnknownCriticalExtension);
    }
  }
  if (!found) return std::unexpected(Error::MissingExtension);
  return std::move(*found);
}

// key.data is imported as a DER SubjectPublicKeyInfo; any failure to import or verify gives false.
bool verify_with_gnutls(const PublicKey& key, gnutls_sign_algorithm_t algorithm, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature) {
  auto pub = make_pubkey();
  if (!pub) return false;
  const auto key_datum = datum_of(key.data);
  if (gnutls_pubkey_import(pub.get(), &key_datum, GNUTLS_X509_FMT_DER) < 0) return false;
  const auto message_datum = datum_of(message);
  const auto signature_datum = datum_of(signature);
  return gnutls_pubkey_verify_data2(pub.get(), algorithm, 0, &message_datum, &signature_datum) >= 0;
}

std::expected<VerifiedPeer, Error> verify_signed_key(std::span<const std::uint8_t> extension,
                                                     std::span<const std::uint8_t> spki) {
  // The value must be exactly one SEQUENCE of two OCTET STRINGs, with nothing before or after.
  auto v = extension;
  auto seq = der::read_element(v, der::kSequence);
  if (!seq || !v.empty()) return std::unexpected(Error::MalformedExtension);
  auto c = seq->content;
  auto key_bytes = der::read_element(c, der::kOctetString);
  auto signature = der::read_element(c, der::kOctetString);
  if (!key_bytes || !signature || !c.empty()) return std::unexpected(Error::MalformedExtension);
  auto key = PublicKey::decode(key_bytes->content);
  if (!key) return std::unexpected(Error::MalformedExtension);

  // The message is rebuilt from the SubjectPublicKeyInfo bytes as they appear in the certificate,
  // never from a re-encoding.
  const auto message = signed_key_message(spki);
  bool valid = false;
  switch (key->type) {
    case KeyType::Ed25519:
      valid = key->verify(message, signature->content);
      break;
    // libp2p signs with these key types over SHA-256; the key data is a
    // SubjectPublicKeyInfo GnuTLS reads directly.
    case KeyType::ECDSA:
      valid = verify_with_gnutls(*key, GNUTLS_SIGN_ECDSA_SHA256, message, signature->content);
      break;
    case KeyType::RSA:
      valid = verify_with_gnutls(*key, GNUTLS_SIGN_RSA_SHA256, message, signature->content);
      break;
    case KeyType::Secp256k1:
      return std::unexpected(Error::UnsupportedHostKey);
  }
  // The peer id is derived only from a key whose signature checked out.
  if (!valid) return std::unexpected(Error::BadExtensionSignature);
  auto id = PeerId::from_public_key(*key);
  return VerifiedPeer{std::move(*key), std::move(id)};
}

// The signature over the TBS bytes, with the certificate's own key. Ed25519,
// what our peers present, goes through libsodium: several times faster than
// GnuTLS on every handshake, and stricter (no small-order keys).
std::expected<void, Error> check_self_signature(gnutls_x509_crt_t crt, gnutls_sign_algorithm_t algorithm,
                                                const RawCertificate& raw) {
  // Ed25519 verifies the raw TBS bytes against the key split_certificate kept. An empty key means
  // the signature algorithm is Ed25519 but the key is not, and it fails like a bad signature.
  if (algorithm == GNUTLS_SIGN_EDDSA_ED25519) {
    ensure_sodium();
    if (raw.ed25519_key.empty() || raw.signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(raw.signature.data(), raw.tbs.data(), raw.tbs.size(), raw.ed25519_key.data()) !=
            0) {
      return std::unexpected(Error::BadSelfSignature);
    }
    return {};
  }
  auto pub = make_pubkey();
  if (!pub || gnutls_pubkey_import_x509(pub.get(), crt, 0) < 0) return std::unexpected(Error::Malformed);
  const auto tbs = datum_of(raw.tbs);
  const auto signature = datum_of(raw.signature);
  if (gnutls_pubkey_verify_data2(pub.get(), algorithm, 0, &tbs, &signature) < 0) {
    return std::unexpected(Error::BadSelfSignature);
  }
  return {};
}

}  // namespace

std::expected<VerifiedPeer, CertificateError> verify_certificate(std::span<const std::uint8_t> der,
                                                                 std::chrono::system_clock::time_point now) {
  // Checked before any parsing, which bounds the work an oversized certificate can cause.
  if (der.size() > kMaxCertificateBytes) return std::unexpected(Error::TooLarge);
  auto raw = split_certificate(der);
  if (!raw) return std::unexpected(raw.error());

  auto crt = make_crt();
  if (!crt) return std::unexpected(Error::Malformed);
  const auto der_datum = datum_of(der);
  if (gnutls_x509_crt_import(crt.get(), &der_datum, GNUTLS_X509_FMT_DER) < 0) return std::unexpected(Error::Malformed);

  const auto activation = gnutls_x509_crt_get_activation_time(crt.get());
  const auto expiration = gnutls_x509_crt_get_expiration_time(crt.get());
  // (time_t)-1 is GnuTLS's failure value for an unreadable time.
  if (activation == static_cast<time_t>(-1) || expiration == static_cast<time_t>(-1)) {
    return std::unexpected(Error::Malformed);
  }
  const auto now_t = std::chrono::system_clock::to_time_t(now);
  // Both bounds are inclusive: a now equal to activation or to expiration passes.
  if (now_t < activation) return std::unexpected(Error::NotYetValid);
  if (now_t > expiration) return std::unexpected(Error::Expired);

  // Zero or a negative value means GnuTLS could not name the algorithm.
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.get());
  if (algorithm <= 0 || !strong_signature_algorithm(static_cast<gnutls_sign_algorithm_t>(algorithm))) {
    return std::unexpected(Error::WeakSignatureAlgorithm);
  }
  // GnuTLS's own chain check accepts a self-signed certificate whose
  // signature was tampered with, so the signature over the TBS bytes is
  // checked here.
  if (auto checked = check_self_signature(crt.get(), static_cast<gnutls_sign_algorithm_t>(algorithm), *raw);
      !checked) {
    return std::unexpected(checked.error());
  }

  auto extension = libp2p_extension(crt.get());
  if (!extension) return std::unexpected(extension.error());
  // The extension is checked against the exact SubjectPublicKeyInfo bytes from the split, not
  // GnuTLS's view of the key.
  return verify_signed_key(*extension, raw->spki);
}

std::expected<VerifiedPeer, CertificateError> verify_certificate_chain(
    std::span<const std::span<const std::uint8_t>> chain, std::chrono::system_clock::time_point now) {
  // An empty chain, or one with extra certificates, is refused before any parsing.
  if (chain.size() != 1) return std::unexpected(Error::ChainLength);
  return verify_certificate(chain.front(), now);
}

}  // namespace p2p::tls
