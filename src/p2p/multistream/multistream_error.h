#pragma once

// Why a protocol negotiation failed.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace p2p::multistream {

enum class MultistreamErrorKind {
  Io,                  // the stream failed or ended
  Malformed,           // a message broke the framing
  BadHeader,           // the peer does not speak multistream-select 1.0.0
  UnexpectedResponse,  // the listener answered neither the proposal nor "na"
  NotSupported,        // no proposed protocol is spoken by the other side
  TooManyProposals,    // the dialer kept proposing past our bound
  InvalidProtocol,     // a local protocol id that cannot be sent
};

struct MultistreamError {
  MultistreamErrorKind kind = MultistreamErrorKind::Io;
  std::string detail;  // escaped, printable
};

std::string to_string(const MultistreamError& error);

}  // namespace p2p::multistream

template <>
struct fmt::formatter<p2p::multistream::MultistreamError> : fmt::formatter<std::string_view> {
  auto format(const p2p::multistream::MultistreamError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::multistream::to_string(e), ctx);
  }
};
