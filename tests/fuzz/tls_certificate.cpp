// The verifier of a peer's TLS certificate: any bytes a peer presents must be
// refused or accepted without a crash, and an accepted certificate names a
// peer whose id matches its key.

#include <cstdlib>

#include "p2p/tls/tls_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed instant inside the seeds' validity, so runs are reproducible.
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto peer = p2p::tls::verify_certificate(std::span(data, size), now);
  if (peer && peer->peer_id != p2p::PeerId::from_public_key(peer->public_key)) std::abort();
  return 0;
}
