#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"

namespace p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadBytes = 32;

struct PingConfig {
  std::chrono::milliseconds interval{15'000};  // from one ping's end to the next
  std::chrono::milliseconds timeout{20'000};   // for one ping's echo
};

enum class PingFailureKind { Timeout, Unsupported, Other };

struct PingFailure {
  PingFailureKind kind = PingFailureKind::Other;
  std::string message;
};

std::string_view to_string(PingFailureKind kind);
std::string debug_text(const PingFailure& f);

// One ping's outcome: the round-trip time or why it failed.
struct PingEvent {
  PeerId peer;
  std::expected<std::chrono::microseconds, PingFailure> result;
};

}  // namespace p2p

template <>
struct fmt::formatter<p2p::PingFailure> : fmt::formatter<std::string> {
  auto format(const p2p::PingFailure& f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::debug_text(f), ctx);
  }
};
