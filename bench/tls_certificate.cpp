// Cost of the per-connection certificate work of the libp2p TLS handshake:
// making a certificate on a fresh key, and verifying a peer's.

#include <benchmark/benchmark.h>

#include "p2p/tls/tls_certificate.h"

namespace {

void BM_MakeCertificate(benchmark::State& state) {
  const auto host = p2p::Keypair::generate_ed25519();
  for (auto _ : state) {
    auto cert = p2p::tls::make_certificate(host);
    benchmark::DoNotOptimize(cert);
  }
}
BENCHMARK(BM_MakeCertificate);

void BM_VerifyCertificate(benchmark::State& state) {
  const auto host = p2p::Keypair::generate_ed25519();
  const auto cert = p2p::tls::make_certificate(host);
  for (auto _ : state) {
    auto peer = p2p::tls::verify_certificate(cert->certificate_der);
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_VerifyCertificate);

}  // namespace

BENCHMARK_MAIN();
