#pragma once

// Bounds on what a peer can make this node read, store or remember through
// Kademlia. Everything read from the network is checked against these before
// it is allocated or kept.

#include <cstddef>

namespace p2p::kad {

// One framed message on a kad stream (a record of kMaxValueBytes plus its key
// and a full list of closer peers fits with room to spare).
inline constexpr std::size_t kMaxMessageBytes = 128 * 1024;
inline constexpr std::size_t kMaxKeyBytes = 1024;
// Peers taken from one message's closerPeers or providerPeers; further ones
// are ignored.
inline constexpr std::size_t kMaxPeersPerMessage = 64;
// Addresses kept per peer, from a message or in the routing table.
inline constexpr std::size_t kMaxAddressesPerPeer = 16;
inline constexpr std::size_t kMaxAddressBytes = 256;
// Requests one inbound stream may carry before we close it.
inline constexpr std::size_t kMaxRequestsPerStream = 1024;

}  // namespace p2p::kad
