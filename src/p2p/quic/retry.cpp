/*
 * Issues and checks Retry tokens with ngtcp2's crypto helpers, keyed by a random secret held by
 * this object. retry_packet seals the client's address and the Initial's destination id into a
 * token and wraps it in a Retry packet. When a later Initial carries that token, verify checks it
 * against the same address and the new destination id, and returns the original id it sealed.
 */
#include "p2p/quic/retry.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace p2p::quic {

RetryTokens::RetryTokens(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {
  // GNUTLS_RND_KEY asks for key-grade randomness; the secret is filled once and used for every
  // token this object makes or checks.
  gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size());
}

std::vector<std::uint8_t> RetryTokens::generate(std::uint32_t version, const sockaddr* remote, socklen_t remote_len,
                                                const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                                ngtcp2_tstamp now) const {
  // Sized for the largest Retry token, then shrunk to what was written; a negative result means
  // failure and gives an empty token.
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const auto n = ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), version, remote,
                                                    remote_len, &retry_scid, &original_dcid, now);
  if (n < 0) return {};
  token.resize(static_cast<std::size_t>(n));
  return token;
}

std::expected<ngtcp2_cid, TokenError> RetryTokens::verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                                          const sockaddr* remote, socklen_t remote_len,
                                                          const ngtcp2_cid& dcid, ngtcp2_tstamp now) const {
  // A token without the Retry marker byte, or longer than any Retry token can be, is rejected
  // before any crypto work.
  if (!is_retry_token(token) || token.size() > NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN) {
    return std::unexpected(TokenError::Malformed);
  }
  ngtcp2_cid original{};
  // The library takes the lifetime in nanoseconds: the default 10 s becomes 10,000,000,000.
  const auto lifetime_ns = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(lifetime_).count());
  if (ngtcp2_crypto_verify_retry_token(&original, token.data(), token.size(), secret_.data(), secret_.size(), version,
                                       remote, remote_len, &dcid, lifetime_ns, now) != 0) {
    return std::unexpected(TokenError::Invalid);
  }
  return original;
}

std::vector<std::uint8_t> RetryTokens::retry_packet(const ngtcp2_pkt_hd& initial, const sockaddr* remote,
                                                    socklen_t remote_len, const ngtcp2_cid& retry_scid,
                                                    ngtcp2_tstamp now) const {
  const auto token = generate(initial.version, remote, remote_len, retry_scid, initial.dcid, now);
  if (token.empty()) return {};
  std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version, &initial.scid, &retry_scid,
                                           &initial.dcid, token.data(), token.size());
  // A result of zero or less counts as failure and gives an empty packet.
  if (n <= 0) return {};
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

bool RetryTokens::is_retry_token(std::span<const std::uint8_t> token) {
  return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

}  // namespace p2p::quic
