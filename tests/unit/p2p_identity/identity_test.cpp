/*
 * Checks peer identity: decoding and re-encoding public keys of each key type against fixed hex
 * vectors, deriving PeerIds and their text forms, parsing base58 and CID text, verifying
 * signatures, checking multihashes in PeerId::from_bytes, and the base32 codec behind the CID
 * form. Decoding and parsing are strict: every malformed case in each table must be refused.
 */
#include <gtest/gtest.h>

#include <array>

#include "p2p/encoding/base32.h"
#include "p2p/identity/keypair.h"
#include "p2p/identity/peer_id.h"
#include "support/hex.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

// Published libp2p key vectors: an Ed25519 private key (seed || public) and the
// protobuf encodings of the public keys of each key type.
constexpr std::string_view kEd25519Seed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view kEd25519Public = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSecp256k1Public = "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr std::string_view kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc9"
    "01d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";

// The span's extent is fixed at 32, so from_seed is given exactly the first 32 bytes that from_hex
// returns.
p2p::Keypair vector_keypair() {
  const auto seed = from_hex(kEd25519Seed);
  return p2p::Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(PublicKey, Ed25519VectorDerivesFromItsSeed) {
  const auto kp = vector_keypair();
  EXPECT_EQ(to_hex(kp.public_key().encode()), kEd25519Public);
  EXPECT_EQ(kp.peer_id().to_string(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  // Identity multihash: code 0, length 36, then the encoded key.
  EXPECT_EQ(to_hex(kp.peer_id().bytes()), "0024" + std::string(kEd25519Public));
}

TEST(PublicKey, VectorsOfEveryKeyTypeRoundTrip) {
  // inlined says whether the peer id carries the key itself, so that public_key() can recover it.
  struct Case { std::string_view hex; p2p::KeyType type; bool inlined; std::string_view text_prefix; };
  const Case cases[] = {
      {kEd25519Public, p2p::KeyType::Ed25519, true, "12D3KooW"},
      {kSecp256k1Public, p2p::KeyType::Secp256k1, true, "16Uiu2"},
      {kEcdsaPublic, p2p::KeyType::ECDSA, false, "Qm"},
  };
  for (const auto& c : cases) {
    const auto bytes = from_hex(c.hex);
    auto key = p2p::PublicKey::decode(bytes);
    ASSERT_TRUE(key) << c.hex << ": " << key.error();
    EXPECT_EQ(key->type, c.type) << fmt::format("{}", key->type);
    // Re-encoding must reproduce the input bytes exactly, so decode must not normalise anything.
    EXPECT_EQ(key->encode(), bytes);
    const auto id = p2p::PeerId::from_public_key(*key);
    EXPECT_TRUE(id.to_string().starts_with(c.text_prefix)) << id.to_string();
    auto parsed = p2p::PeerId::parse(id.to_string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
    auto embedded = id.public_key();
    // The ECDSA id is not inlined, so public_key() has nothing to return for it.
    EXPECT_EQ(embedded.has_value(), c.inlined);
    if (embedded) {
      EXPECT_EQ(*embedded, *key);
    }
  }
}

TEST(PublicKey, DecodeRefusesNonCanonicalOrOversizedEncodings) {
  const std::string ed_key = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"fields reversed", "1220" + ed_key + "0801"},
      {"trailing field", std::string(kEd25519Public) + "0801"},
      {"unknown key type", "08041220" + ed_key},
      {"Ed25519 key of 31 bytes", "0801121f" + ed_key.substr(2)},
      {"non-minimal length varint", "080112a000" + ed_key},
      {"length past the end", "08011221" + ed_key},
      {"length over the bound", "080012818001" + ed_key},
      {"missing data", "0801"},
      {"empty data", "08031200"},
      {"wire type of type field wrong", "09011220" + ed_key},
  };
  for (const auto& [name, hex] : cases) {
    // Each case carries a single named flaw; any one of them is enough to fail the whole decode.
    EXPECT_FALSE(p2p::PublicKey::decode(from_hex(hex))) << name;
  }
}

TEST(Keypair, SignaturesVerifyOnlyForTheSignedMessageAndKey) {
  const auto kp = p2p::Keypair::generate_ed25519();
  const std::vector<std::uint8_t> msg{'h', 'e', 'l', 'l', 'o'};
  auto sig = kp.sign(msg);
  // Ed25519 signatures are 64 bytes.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(kp.public_key().verify(msg, sig));

  auto flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(kp.public_key().verify(msg, flipped));
  EXPECT_FALSE(kp.public_key().verify(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'O'}, sig));
  // A signature one byte short must simply fail to verify.
  EXPECT_FALSE(kp.public_key().verify(msg, std::span(sig).first(63)));
  EXPECT_FALSE(vector_keypair().public_key().verify(msg, sig));
  auto as_ecdsa = kp.public_key();
  // The key bytes stay the same but the type says ECDSA, so verify takes the type into account and
  // rejects an Ed25519 signature.
  as_ecdsa.type = p2p::KeyType::ECDSA;
  EXPECT_FALSE(as_ecdsa.verify(msg, sig));

  const auto other = p2p::Keypair::generate_ed25519();
  EXPECT_NE(other.peer_id(), kp.peer_id());
}

TEST(PeerId, ParsesCidFormsAndPrintsBase58) {
  // The same sha2-256 peer id in its two text forms.
  auto legacy = p2p::PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(legacy);
  // The legacy Qm form is a hash of the key, so no key can be taken out of it.
  EXPECT_FALSE(legacy->public_key());
  auto cid = p2p::PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error();
  EXPECT_EQ(cid->to_cid_string(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");

  const auto kp = vector_keypair();
  auto back = p2p::PeerId::parse(kp.peer_id().to_cid_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kp.peer_id());
  // Formatting prints the base58 form even for an id parsed from CID text.
  EXPECT_EQ(fmt::format("{}", *back), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");

  auto ed = p2p::PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  auto key = ed->public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, p2p::KeyType::Ed25519);
}

TEST(PeerId, RefusesMalformedTexts) {
  std::vector<std::uint8_t> dag_pb_cid{0x01, 0x70, 0x12, 0x20};
  // Padded to 36 bytes with 7s, so only the fields named in each case differ from a peer-id CID.
  dag_pb_cid.resize(36, 7);
  std::vector<std::uint8_t> cid_v2{0x02, 0x72, 0x12, 0x20};
  cid_v2.resize(36, 7);
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"truncated", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S"},
      {"character outside base58", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU50"},
      {"no known prefix", "xyz"},
      {"base32 garbage", "b!!!"},
      {"CID with another codec", "b" + p2p::base32_encode(dag_pb_cid)},
      {"CID version 2", "b" + p2p::base32_encode(cid_v2)},
      {"far too long", "Qm" + std::string(300, 'a')},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(p2p::PeerId::parse(text)) << name;
  }
}

TEST(PeerId, FromBytesChecksTheMultihash) {
  // The first byte is the hash code and the second the digest length. Each bad case breaks one
  // rule, while a sha2-256 digest of 32 bytes is accepted.
  std::vector<std::uint8_t> long_identity{0x00, 43};
  long_identity.resize(45, 1);
  std::vector<std::uint8_t> short_sha{0x12, 31};
  short_sha.resize(33, 1);
  std::vector<std::uint8_t> sha1{0x11, 20};
  sha1.resize(22, 1);
  std::vector<std::uint8_t> good_sha{0x12, 32};
  good_sha.resize(34, 1);
  const std::pair<std::string_view, std::vector<std::uint8_t>> bad[] = {
      {"empty", {}},
      {"identity over 42 bytes", long_identity},
      {"sha2-256 of 31 bytes", short_sha},
      {"sha1", sha1},
      {"digest shorter than its length", {0x00, 5, 1, 2}},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(p2p::PeerId::from_bytes(bytes)) << name;
  EXPECT_TRUE(p2p::PeerId::from_bytes(good_sha));
}

TEST(Base32, RoundTripsAndRefusesBadText) {
  // Lengths 0 through 11 cover every remainder of a byte count divided by 5, which is the number
  // of bytes in one 8-character base32 block.
  for (std::size_t n = 0; n < 12; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto back = p2p::base32_decode(p2p::base32_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  // The encoding is lowercase and unpadded.
  EXPECT_EQ(p2p::base32_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}), "mzxw6ytboi");
  // "a" and "abc" are lengths that no byte count encodes to. The other cases change the valid text
  // by a last character, a 0 outside the alphabet, or added '=' padding.
  for (std::string_view bad : {"a", "abc", "mzxw6ytboj", "mzxw6ytb0i", "mzxw=="}) EXPECT_FALSE(p2p::base32_decode(bad)) << bad;
}

}  // namespace
