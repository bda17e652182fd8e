#pragma once

// Stateless address validation: Retry tokens that bind a client's address and
// the connection id of its first Initial, sealed with a key that never leaves
// the process. A server hands one out in a Retry packet and keeps nothing; the
// client proves it can receive at its address by echoing it.

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace p2p::quic {

enum class TokenError { Malformed, Invalid };

class RetryTokens {
 public:
  // A fresh random key: tokens of another process (or an earlier run) fail.
  explicit RetryTokens(std::chrono::milliseconds lifetime = std::chrono::seconds(10));

  std::vector<std::uint8_t> generate(std::uint32_t version, const sockaddr* remote, socklen_t remote_len,
                                     const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                     ngtcp2_tstamp now) const;
  // The original destination connection id sealed in `token`, when the token
  // is ours, unexpired, and was given to `remote` for packets to `dcid`.
  std::expected<ngtcp2_cid, TokenError> verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                               const sockaddr* remote, socklen_t remote_len, const ngtcp2_cid& dcid,
                                               ngtcp2_tstamp now) const;

  // A Retry packet answering an Initial with header `initial`, carrying a
  // new token for the server id `retry_scid`; empty when it cannot be made.
  std::vector<std::uint8_t> retry_packet(const ngtcp2_pkt_hd& initial, const sockaddr* remote, socklen_t remote_len,
                                         const ngtcp2_cid& retry_scid, ngtcp2_tstamp now) const;

  // True when `token` looks like one of ours (not a NEW_TOKEN token, which
  // this server never issues and treats as absent).
  static bool is_retry_token(std::span<const std::uint8_t> token);

 private:
  std::array<std::uint8_t, 32> secret_{};
  std::chrono::milliseconds lifetime_;
};

}  // namespace p2p::quic
