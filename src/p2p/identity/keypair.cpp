/*
 * Holds an Ed25519 signing key in libsodium's 64-byte secret form and derives the public key and
 * peer id from it once, at construction.
 */
#include "p2p/identity/keypair.h"

#include <sodium.h>

#include "p2p/identity/sodium.h"

namespace p2p {

Keypair::Keypair(const std::array<std::uint8_t, 64>& secret) : secret_(secret) {
  public_.type = KeyType::Ed25519;
  // libsodium keeps the public key in the second half of the secret key.
  public_.data.assign(secret_.begin() + 32, secret_.end());
  peer_id_ = PeerId::from_public_key(public_);
}

Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

Keypair Keypair::generate_ed25519() {
  // libsodium must be initialised before it generates keys.
  ensure_sodium();
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), secret.data());
  Keypair kp(secret);
  // The Keypair now holds its own copy, so the local one is wiped before returning.
  sodium_memzero(secret.data(), secret.size());
  return kp;
}

Keypair Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  std::array<std::uint8_t, 64> secret{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  Keypair kp(secret);
  sodium_memzero(secret.data(), secret.size());
  return kp;
}

std::vector<std::uint8_t> Keypair::sign(std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> sig(crypto_sign_BYTES);
  // The signature is always crypto_sign_BYTES long, so the output-length pointer is passed as
  // null.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace p2p
