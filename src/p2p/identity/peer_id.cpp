/*
 * Builds, parses and prints libp2p peer ids, each stored as its multihash bytes. from_public_key
 * builds those bytes and from_bytes checks them. parse turns either text form into bytes, and
 * sends CIDs through from_cid before the same from_bytes check. to_string and to_cid_string render
 * the stored bytes, and public_key recovers a key embedded in them.
 */
#include "p2p/identity/peer_id.h"

#include <sodium.h>

#include "p2p/encoding/base32.h"
#include "p2p/encoding/base58.h"
#include "p2p/encoding/varint.h"
#include "p2p/identity/sodium.h"

namespace p2p {
namespace {

constexpr std::uint8_t kIdentityCode = 0x00;
constexpr std::uint8_t kSha256Code = 0x12;
constexpr std::size_t kSha256Bytes = 32;
constexpr std::uint64_t kCidVersion1 = 1;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;

// A CID here is a uvarint version, a uvarint codec, then the multihash. For version 1 and codec
// 0x72 each varint is one byte, so the multihash starts at offset 2.
std::expected<PeerId, std::string> from_cid(std::span<const std::uint8_t> cid) {
  auto version = decode_uvarint(cid);
  if (!version || version->value != kCidVersion1) return std::unexpected("peer id: not a CIDv1");
  auto codec = decode_uvarint(cid.subspan(version->length));
  if (!codec || codec->value != kLibp2pKeyCodec) return std::unexpected("peer id: CID codec is not libp2p-key");
  return PeerId::from_bytes(cid.subspan(version->length + codec->length));
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  const auto encoded = key.encode();
  PeerId id;
  // An Ed25519 key encodes to 36 bytes, so it is embedded as 0x00, length 36, then the 36 bytes,
  // 38 bytes in all. A larger key becomes 0x12, 32, then its 32-byte SHA2-256 digest.
  if (encoded.size() <= kMaxInlinedKeyBytes) {
    id.bytes_.push_back(kIdentityCode);
    append_uvarint(id.bytes_, encoded.size());
    id.bytes_.insert(id.bytes_.end(), encoded.begin(), encoded.end());
  } else {
    ensure_sodium();
    id.bytes_.resize(2 + kSha256Bytes);
    id.bytes_[0] = kSha256Code;
    id.bytes_[1] = kSha256Bytes;
    crypto_hash_sha256(id.bytes_.data() + 2, encoded.data(), encoded.size());
  }
  return id;
}

std::expected<PeerId, std::string> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
  auto code = decode_uvarint(bytes);
  if (!code) return std::unexpected("peer id: malformed multihash code");
  auto len = decode_uvarint(bytes.subspan(code->length));
  if (!len) return std::unexpected("peer id: malformed multihash length");
  const auto digest = bytes.subspan(code->length + len->length);
  // The length must cover exactly the rest of the input, so trailing bytes are refused as well as
  // short digests.
  if (digest.size() != len->value) return std::unexpected("peer id: multihash length does not match its digest");
  if (code->value == kIdentityCode) {
    if (len->value > kMaxInlinedKeyBytes) return std::unexpected("peer id: identity multihash longer than 42 bytes");
  } else if (code->value == kSha256Code) {
    if (len->value != kSha256Bytes) return std::unexpected("peer id: sha2-256 digest must be 32 bytes");
  } else {
    return std::unexpected("peer id: multihash is neither identity nor sha2-256");
  }
  PeerId id;
  // The whole input becomes the id's bytes, which equality, ordering and hashing all work on.
  id.bytes_.assign(bytes.begin(), bytes.end());
  return id;
}

std::expected<PeerId, std::string> PeerId::parse(std::string_view text) {
  if (text.empty()) return std::unexpected("peer id: empty text");
  // The length cap limits the work before any text is decoded.
  if (text.size() > kMaxPeerIdTextChars) return std::unexpected("peer id: text too long");
  // Bare base58btc multihashes start with "1" (identity) or "Qm" (sha2-256);
  // anything else must carry a multibase prefix and be a CID.
  const char prefix = text.front();
  if (prefix == '1' || prefix == 'Q') {
    auto bytes = base58_decode(text);
    if (!bytes) return std::unexpected("peer id: invalid base58btc text");
    return from_bytes(*bytes);
  }
  std::optional<std::vector<std::uint8_t>> cid;
  // Only the first character is taken as the multibase prefix; the rest is decoded and must form a
  // CIDv1.
  if (prefix == 'b' || prefix == 'B') {
    cid = base32_decode(text.substr(1));
  } else if (prefix == 'z') {
    cid = base58_decode(text.substr(1));
  } else {
    return std::unexpected("peer id: neither base58btc nor a multibase CID");
  }
  if (!cid) return std::unexpected("peer id: invalid multibase text");
  return from_cid(*cid);
}

std::string PeerId::to_string() const { return base58_encode(bytes_); }

std::string PeerId::to_cid_string() const {
  std::vector<std::uint8_t> cid;
  append_uvarint(cid, kCidVersion1);
  append_uvarint(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  // Appended rather than `"b" + text`: g++ 12 at -O3 reports a false
  // overlapping copy (-Wrestrict) for the prepend.
  std::string out = "b";
  out += base32_encode(cid);
  return out;
}

std::expected<PublicKey, std::string> PeerId::public_key() const {
  // The size check also covers a default-constructed, empty id. Only identity multihashes carry
  // the key; a SHA2-256 id holds just a digest.
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) {
    return std::unexpected("peer id: the key is hashed, not embedded");
  }
  // The identity code is the single byte 0x00, so the length varint starts at offset 1 and the
  // encoded key follows it.
  auto len = decode_uvarint(std::span(bytes_).subspan(1));
  if (!len) return std::unexpected("peer id: malformed multihash length");
  return PublicKey::decode(std::span(bytes_).subspan(1 + len->length));
}

}  // namespace p2p
