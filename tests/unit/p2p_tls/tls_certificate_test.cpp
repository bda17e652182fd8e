/*
 * Tests the libp2p TLS certificate code: make_certificate output, verify_certificate and
 * verify_certificate_chain. build_certificate makes self-signed P-256 certificates whose libp2p
 * extension comes from a per-case callback, so each error case is produced the way a foreign peer
 * would produce it. Each built DER goes through verify_certificate, which yields the peer's id and
 * key or a CertificateError. For structural edits, Node, parse_tree and encode_tree turn a
 * certificate into a DER tree and back, so single fields can be changed and re-encoded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "p2p/tls/der_reader.h"
#include "p2p/tls/gnutls_handles.h"
#include "p2p/tls/tls_certificate.h"

namespace {

using p2p::tls::CertificateError;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds certificates the way a foreign or hostile peer might: the caller
// decides what goes into the libp2p extension, given the certificate's
// SubjectPublicKeyInfo, and which other extensions to add.
struct CertificateSpec {
  // Receives the DER SubjectPublicKeyInfo of the certificate's own key; returning nullopt leaves
  // the extension out.
  std::function<std::optional<Bytes>(const Bytes& spki)> extension;
  // Each is added with a DER NULL value.
  std::vector<std::pair<std::string, bool>> other_extensions;  // OID, critical
  gnutls_digest_algorithm_t digest = GNUTLS_DIG_SHA256;
};

// Derives the public key from the x509 private key through an abstract privkey, and returns its
// DER SubjectPublicKeyInfo. These are the bytes that signed_key_message wraps for the extension
// signature.
Bytes export_spki(gnutls_x509_privkey_t key) {
  auto pub = p2p::tls::make_pubkey();
  // Owns the abstract key, so it is deinitialised on every return path.
  auto priv = std::unique_ptr<gnutls_privkey_st, void (*)(gnutls_privkey_t)>(nullptr, gnutls_privkey_deinit);
  gnutls_privkey_t p = nullptr;
  gnutls_privkey_init(&p);
  priv.reset(p);
  EXPECT_EQ(gnutls_privkey_import_x509(p, key, 0), 0);
  EXPECT_EQ(gnutls_pubkey_import_privkey(pub.get(), p, 0, 0), 0);
  gnutls_datum_t d{};
  EXPECT_EQ(gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &d), 0);
  return p2p::tls::take_datum(d);
}

// Every call generates a new key, so each built certificate has its own SubjectPublicKeyInfo.
p2p::tls::Privkey p256_key() {
  auto key = p2p::tls::make_privkey();
  EXPECT_EQ(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  return key;
}

Bytes build_certificate(const CertificateSpec& spec) {
  auto key = p256_key();
  auto crt = p2p::tls::make_crt();
  const auto now = std::time(nullptr);
  const std::uint8_t serial[] = {0x42};
  EXPECT_EQ(gnutls_x509_crt_set_version(crt.get(), 3), 0);
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt.get(), serial, 1), 0);
  // Valid from one hour before to one hour after now, so a check at the current time falls inside
  // the period.
  EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600), 0);
  EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt.get(), now + 3600), 0);
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "libp2p", 6), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt.get(), key.get()), 0);
  // The SPKI comes from the same key just set on the certificate, so a correct extension signature
  // binds the host key to this certificate.
  if (auto ext = spec.extension(export_spki(key.get()))) {
    // The libp2p extension is marked critical (last argument 1).
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(p2p::tls::kExtensionOid).c_str(), ext->data(),
                                                   ext->size(), 1), 0);
  }
  for (const auto& [oid, critical] : spec.other_extensions) {
    // Tag 0x05, length 0: a DER NULL.
    const std::uint8_t null_value[] = {0x05, 0x00};
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt.get(), oid.c_str(), null_value, 2, critical), 0);
  }
  // The certificate is signed with its own key and spec.digest; a SHA-1 digest is how the
  // weak-algorithm case is produced.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), spec.digest, 0), 0);
  gnutls_datum_t d{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d), 0);
  return p2p::tls::take_datum(d);
}

// The extension a correct peer with `host` would send.
auto signed_by(const p2p::Keypair& host) {
  // Captures host by reference, so the keypair must outlive the callback; in these tests it is a
  // local of the enclosing test.
  return [&host](const Bytes& spki) -> std::optional<Bytes> {
    return p2p::tls::encode_signed_key(host.public_key(), host.sign(p2p::tls::signed_key_message(spki)));
  };
}

TEST(TlsCertificate, FreshCertificateVerifiesToItsPeerIdAndLoadsIntoGnutls) {
  const auto host = p2p::Keypair::generate_ed25519();
  auto cert = p2p::tls::make_certificate(host);
  ASSERT_TRUE(cert);
  auto peer = p2p::tls::verify_certificate(cert->certificate_der);
  ASSERT_TRUE(peer) << fmt::format("{}", peer.error());
  EXPECT_EQ(peer->peer_id, host.peer_id());
  EXPECT_EQ(peer->public_key, host.public_key());

  // A chain of exactly one certificate is accepted.
  const std::span<const std::uint8_t> one[] = {cert->certificate_der};
  EXPECT_TRUE(p2p::tls::verify_certificate_chain(one));

  // What the handshake presents: an Ed25519 key signing its own certificate.
  auto crt = p2p::tls::make_crt();
  const auto der = p2p::tls::datum_of(cert->certificate_der);
  ASSERT_EQ(gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_EDDSA_ED25519);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_EDDSA_ED25519);

  gnutls_certificate_credentials_t creds = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  const auto key = p2p::tls::datum_of(cert->private_key_der);
  // A non-negative result means GnuTLS took the certificate and private key together as one
  // credential.
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(creds, &der, &key, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  gnutls_certificate_free_credentials(creds);

  // Every certificate is on a fresh key.
  auto second = p2p::tls::make_certificate(host);
  ASSERT_TRUE(second);
  // Two calls for the same host give different private keys.
  EXPECT_NE(second->private_key_der, cert->private_key_der);
}

TEST(TlsCertificate, ValidityPeriodIsEnforced) {
  const auto host = p2p::Keypair::generate_ed25519();
  const auto now = std::chrono::system_clock::now();
  auto cert = p2p::tls::make_certificate(host, now);
  ASSERT_TRUE(cert);
  // Three checks place the activation time: it passes 30 minutes before now and fails 2 hours
  // before. The expiry lies within 101 years.
  EXPECT_TRUE(p2p::tls::verify_certificate(cert->certificate_der, now - 30min));
  EXPECT_EQ(p2p::tls::verify_certificate(cert->certificate_der, now - 2h).error(), CertificateError::NotYetValid);
  EXPECT_EQ(p2p::tls::verify_certificate(cert->certificate_der, now + 24h * 365 * 101).error(), CertificateError::Expired);
}

TEST(TlsCertificate, TamperedCertificatesAreRefused) {
  // Ours (Ed25519, checked through libsodium) and a foreign peer's (P-256,
  // checked through GnuTLS).
  const auto host = p2p::Keypair::generate_ed25519();
  // One certificate from make_certificate and one from build_certificate, so both signature paths
  // are exercised by each check in the loop.
  const std::pair<std::string_view, Bytes> certificates[] = {
      {"ed25519", p2p::tls::make_certificate(host)->certificate_der},
      {"p-256", build_certificate({signed_by(host), {}})},
  };
  for (const auto& [kind, der] : certificates) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(p2p::tls::verify_certificate(der));
    auto bad_signature = der;
    // The signature BIT STRING is the last element of the certificate, so its final byte is
    // signature data.
    bad_signature.back() ^= 0x01;  // inside the signature
    EXPECT_EQ(p2p::tls::verify_certificate(bad_signature).error(), CertificateError::BadSelfSignature);

    auto renamed = der;
    const std::string cn = "libp2p";
    // Finds the first "libp2p" common name; at+5 is its last letter, which lies inside the signed
    // part of the certificate.
    auto at = std::search(renamed.begin(), renamed.end(), cn.begin(), cn.end());
    ASSERT_NE(at, renamed.end());
    *(at + 5) = 'q';  // the subject name, covered by the self-signature
    EXPECT_EQ(p2p::tls::verify_certificate(renamed).error(), CertificateError::BadSelfSignature);

    // Cutting one byte or adding one trailing byte both give Malformed, so the input must be
    // exactly one complete DER element.
    EXPECT_EQ(p2p::tls::verify_certificate(Bytes(der.begin(), der.end() - 1)).error(), CertificateError::Malformed);
    auto trailing = der;
    trailing.push_back(0);
    EXPECT_EQ(p2p::tls::verify_certificate(trailing).error(), CertificateError::Malformed);
    // The size limit is checked before parsing: bytes that would otherwise be Malformed report
    // TooLarge.
    EXPECT_EQ(p2p::tls::verify_certificate(Bytes(p2p::tls::kMaxCertificateBytes + 1, 0x30)).error(), CertificateError::TooLarge);
    EXPECT_EQ(p2p::tls::verify_certificate(Bytes{}).error(), CertificateError::Malformed);

    const std::span<const std::uint8_t> two[] = {der, der};
    // Two certificates or none both give ChainLength; only a chain of length one is accepted.
    EXPECT_EQ(p2p::tls::verify_certificate_chain(two).error(), CertificateError::ChainLength);
    EXPECT_EQ(p2p::tls::verify_certificate_chain({}).error(), CertificateError::ChainLength);
  }
}

TEST(TlsCertificate, ExtensionProblemsAreRefused) {
  const auto host = p2p::Keypair::generate_ed25519();
  const auto other = p2p::Keypair::generate_ed25519();
  struct Case {
    std::string_view name;
    CertificateSpec spec;
    std::optional<CertificateError> error;  // nullopt: accepted as `host`
  };
  const Case cases[] = {
      {"well-formed", {signed_by(host), {}}, std::nullopt},
      {"missing extension", {[](const Bytes&) { return std::optional<Bytes>(); }, {}}, CertificateError::MissingExtension},
      {"tampered extension signature",
       {[&](const Bytes& spki) -> std::optional<Bytes> {
          auto sig = host.sign(p2p::tls::signed_key_message(spki));
          // One flipped bit anywhere in the signature must fail verification.
          sig[3] ^= 0x10;
          return p2p::tls::encode_signed_key(host.public_key(), sig);
        }, {}},
       CertificateError::BadExtensionSignature},
      {"extension names another key",
       {[&](const Bytes& spki) -> std::optional<Bytes> {
          // A valid host signature listed under another key: it verifies under neither the named
          // key nor the certificate's.
          return p2p::tls::encode_signed_key(other.public_key(), host.sign(p2p::tls::signed_key_message(spki)));
        }, {}},
       CertificateError::BadExtensionSignature},
      {"signature over another certificate's key",
       {[&](const Bytes& spki) -> std::optional<Bytes> {
          auto foreign = spki;
          // The signature is genuine but covers different SPKI bytes, so it does not bind this
          // certificate.
          foreign.back() ^= 0x01;
          return p2p::tls::encode_signed_key(host.public_key(), host.sign(p2p::tls::signed_key_message(foreign)));
        }, {}},
       CertificateError::BadExtensionSignature},
      {"signature without the prefix",
       {[&](const Bytes& spki) -> std::optional<Bytes> {
          // Signing the bare SPKI, without the bytes signed_key_message adds, must not be
          // accepted.
          return p2p::tls::encode_signed_key(host.public_key(), host.sign(spki));
        }, {}},
       CertificateError::BadExtensionSignature},
      {"garbage extension", {[](const Bytes&) { return std::optional<Bytes>(Bytes{0x30, 0x03, 0x04, 0x01, 0x00}); }, {}},
       CertificateError::MalformedExtension},
      {"secp256k1 host key",
       {[&](const Bytes&) -> std::optional<Bytes> {
          // The signature bytes are meaningless; the expected error concerns only the key type.
          p2p::PublicKey k{p2p::KeyType::Secp256k1, Bytes(33, 0x02)};
          return p2p::tls::encode_signed_key(k, Bytes(64, 1));
        }, {}},
       CertificateError::UnsupportedHostKey},
      {"unknown critical extension", {signed_by(host), {{"1.2.3.4.5", true}}}, CertificateError::UnknownCriticalExtension},
      {"unknown non-critical extension", {signed_by(host), {{"1.2.3.4.5", false}}}, std::nullopt},
      {"critical basic constraints", {signed_by(host), {{"2.5.29.19", true}}}, std::nullopt},
      {"signed with SHA-1", {signed_by(host), {}, GNUTLS_DIG_SHA1}, CertificateError::WeakSignatureAlgorithm},
  };
  for (const auto& c : cases) {
    // Each case builds a new certificate on a new P-256 key.
    auto peer = p2p::tls::verify_certificate(build_certificate(c.spec));
    if (c.error) {
      ASSERT_FALSE(peer) << c.name;
      EXPECT_EQ(peer.error(), *c.error) << c.name << ": " << fmt::format("{}", peer.error());
    } else {
      ASSERT_TRUE(peer) << c.name << ": " << fmt::format("{}", peer.error());
      EXPECT_EQ(peer->peer_id, host.peer_id()) << c.name;
    }
  }
}

TEST(TlsCertificate, EcdsaHostKeysAreVerified) {
  auto host_key = p256_key();
  const auto host_spki = export_spki(host_key.get());
  // The ECDSA host key is its DER SubjectPublicKeyInfo, the same form export_spki produces for
  // certificate keys.
  const p2p::PublicKey host_public{p2p::KeyType::ECDSA, host_spki};
  auto sign = [&](const Bytes& message) {
    gnutls_privkey_t p = nullptr;
    gnutls_privkey_init(&p);
    gnutls_privkey_import_x509(p, host_key.get(), 0);
    const auto data = p2p::tls::datum_of(message);
    gnutls_datum_t sig{};
    // The host signs with SHA-256 through GnuTLS, as a non-Ed25519 peer would.
    EXPECT_EQ(gnutls_privkey_sign_data(p, GNUTLS_DIG_SHA256, 0, &data, &sig), 0);
    gnutls_privkey_deinit(p);
    return p2p::tls::take_datum(sig);
  };
  auto good = build_certificate({[&](const Bytes& spki) -> std::optional<Bytes> {
    return p2p::tls::encode_signed_key(host_public, sign(p2p::tls::signed_key_message(spki)));
  }, {}});
  auto peer = p2p::tls::verify_certificate(good);
  ASSERT_TRUE(peer) << fmt::format("{}", peer.error());
  EXPECT_EQ(peer->peer_id, p2p::PeerId::from_public_key(host_public));
  // A "Qm" id is a base58 SHA-256 multihash, so this long ECDSA key is hashed into the id rather
  // than embedded.
  EXPECT_TRUE(peer->peer_id.to_string().starts_with("Qm"));

  auto forged = build_certificate({[&](const Bytes& spki) -> std::optional<Bytes> {
    // A real host signature, but over the bare SPKI, so verification must fail.
    return p2p::tls::encode_signed_key(host_public, sign(spki));
  }, {}});
  EXPECT_EQ(p2p::tls::verify_certificate(forged).error(), CertificateError::BadExtensionSignature);
}

// A DER tree, to edit certificates structurally: constructed elements keep
// their children, primitive ones their content.
struct Node {
  // Raw identifier byte; bit 0x20 marks a constructed element.
  std::uint8_t tag = 0;
  // Filled only for primitive elements.
  Bytes content;
  // Filled only for constructed elements; their content is rebuilt from these.
  std::vector<Node> kids;
};

// Reads one element from the front of bytes and advances it. A constructed element is parsed
// recursively over its content until nothing is left; a primitive one keeps its content bytes.
Node parse_tree(std::span<const std::uint8_t>& bytes) {
  auto e = p2p::der::read_element(bytes);
  EXPECT_TRUE(e);
  Node n{e->tag, {}, {}};
  if (e->tag & 0x20) {
    // A copy of the content span, so the recursion consumes the copy and not e->content.
    auto inner = e->content;
    while (!inner.empty()) n.kids.push_back(parse_tree(inner));
  } else {
    n.content.assign(e->content.begin(), e->content.end());
  }
  return n;
}

// Re-encodes the tree with minimal DER lengths. Under 128 bytes uses one length byte; under 256
// uses 0x81 and one byte; otherwise 0x82 and two bytes, big-endian. For example, 300 bytes give 82
// 01 2C.
Bytes encode_tree(const Node& n) {
  Bytes content = n.content;
  for (const auto& k : n.kids) {
    auto b = encode_tree(k);
    content.insert(content.end(), b.begin(), b.end());
  }
  Bytes out{n.tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(content.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size())});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

TEST(TlsCertificate, StructuralRulesAreEnforced) {
  // On a P-256 key, as js-libp2p and rust-libp2p peers present: the curve
  // parameters are part of its structure.
  const auto host = p2p::Keypair::generate_ed25519();
  const auto der = build_certificate({signed_by(host), {}});
  std::span<const std::uint8_t> in(der);
  const Node cert = parse_tree(in);
  // The round trip reproduces the DER exactly, so each edit below changes only the field it
  // targets.
  ASSERT_EQ(encode_tree(cert), der);
  // cert = { tbs, signatureAlgorithm, signature }; tbs = { [0] version,
  // serial, signature, issuer, validity, subject, spki, [3] extensions }
  constexpr std::size_t kSpki = 6;

  struct Case { std::string_view name; std::function<void(Node&)> edit; CertificateError error; };
  const Case cases[] = {
      {"explicit curve parameters",
       [](Node& c) { c.kids[0].kids[kSpki].kids[0].kids[1] = Node{0x30, {}, {Node{0x02, {0x01}, {}}}}; },
       CertificateError::ExplicitCurveParameters},
      {"subject unique identifier",
       [](Node& c) {
         auto& tbs = c.kids[0].kids;
         // Tag 0x82 is the implicit [2] subjectUniqueID, placed right after the SPKI. Its content
         // is a BIT STRING with zero unused bits.
         tbs.insert(tbs.begin() + kSpki + 1, Node{0x82, {0x00, 0x01}, {}});
       },
       CertificateError::UniqueIdentifierPresent},
      {"outer and inner signature algorithms differ",
       [](Node& c) { c.kids[1].kids[0].content.back() = 0x03; },  // ecdsa-with-SHA384
       CertificateError::Malformed},
      {"signature with unused bits",
       [](Node& c) { c.kids[2].content[0] = 0x01; },
       CertificateError::Malformed},
  };
  for (const auto& c : cases) {
    Node edited = cert;
    c.edit(edited);
    // Every edit also breaks the self-signature, yet the structural error is reported, so these
    // rules are checked before the signature.
    auto peer = p2p::tls::verify_certificate(encode_tree(edited));
    ASSERT_FALSE(peer) << c.name;
    EXPECT_EQ(peer.error(), c.error) << c.name << ": " << fmt::format("{}", peer.error());
  }
}

TEST(TlsCertificate, ErrorsHaveDisplayTexts) {
  // These are the texts fmt prints for a CertificateError, as used in the failure messages above.
  EXPECT_EQ(fmt::format("{}", CertificateError::MissingExtension), "peer certificate lacks the libp2p extension");
  EXPECT_EQ(fmt::format("{}", CertificateError::BadExtensionSignature), "libp2p extension signature is invalid");
  EXPECT_EQ(fmt::format("{}", CertificateError::BadSelfSignature), "peer certificate self-signature is invalid");
}

}  // namespace
