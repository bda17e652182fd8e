/*
 * Hashes bytes to 32-byte SHA-256 keys, XORs two keys byte by byte, and turns the highest
 * differing bit into a bucket number.
 */
#include "p2p/kad/key.h"

#include <bit>
#include <sodium.h>

namespace p2p::kad {

KeyHash key_hash(std::span<const std::uint8_t> bytes) {
  KeyHash out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Distance distance(const KeyHash& a, const KeyHash& b) {
  Distance d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int bucket_index(const KeyHash& local, const KeyHash& other) {
  const Distance d = distance(local, other);
  for (std::size_t i = 0; i < d.size(); ++i) {
    // First differing byte 0 holding 0x01 has 7 leading zeros, giving bucket 255 - 7 = 248.
    if (d[i] != 0) return static_cast<int>(255 - (i * 8 + static_cast<std::size_t>(std::countl_zero(d[i]))));
  }
  return -1;
}

}  // namespace p2p::kad
