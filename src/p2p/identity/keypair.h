#pragma once

// An Ed25519 identity key pair (libsodium).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/identity/peer_id.h"

namespace p2p {

class Keypair {
 public:
  // A fresh random key pair.
  static Keypair generate_ed25519();
  // From a 32-byte seed (deterministic; for tests).
  static Keypair from_seed(std::span<const std::uint8_t, 32> seed);

  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  // The secret half is wiped when a key pair goes away.
  ~Keypair();

  const PublicKey& public_key() const { return public_; }
  const PeerId& peer_id() const { return peer_id_; }
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit Keypair(const std::array<std::uint8_t, 64>& secret);

  std::array<std::uint8_t, 64> secret_{};  // libsodium's seed||public form
  PublicKey public_;
  PeerId peer_id_;
};

}  // namespace p2p
