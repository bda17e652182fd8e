#pragma once

// Kademlia keys: SHA-256 of a peer id's or record key's bytes, compared by XOR
// distance.

#include <array>
#include <cstdint>
#include <span>

#include "p2p/identity/peer_id.h"

namespace p2p::kad {

using KeyHash = std::array<std::uint8_t, 32>;
using Distance = std::array<std::uint8_t, 32>;

KeyHash key_hash(std::span<const std::uint8_t> bytes);
inline KeyHash key_hash(const PeerId& peer) { return key_hash(peer.bytes()); }

Distance distance(const KeyHash& a, const KeyHash& b);

// The bucket of `other` as seen from `local`: 255 minus the number of leading
// zero bits of their distance; -1 for the same key.
int bucket_index(const KeyHash& local, const KeyHash& other);

}  // namespace p2p::kad
