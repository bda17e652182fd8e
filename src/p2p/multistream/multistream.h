#pragma once

// multistream-select 1.0.0: agreeing on the protocol of a fresh stream.
//
// The dialer sends the header and its first proposal at once, then each
// further proposal after an "na". The listener answers "na" to anything it
// does not speak and keeps negotiating, up to kMaxProposals proposals. Neither
// side reads past the last negotiation message, so the stream continues with
// the chosen protocol's first byte. Time-outs are the caller's business.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "p2p/multistream/multistream_error.h"
#include "p2p/io/stream.h"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Proposals ("ls" included) a listener answers on one stream.
inline constexpr std::size_t kMaxProposals = 32;

// Proposes `protocols` in order; returns the first the listener accepts.
asio::awaitable<std::expected<std::string, MultistreamError>> select_protocol(
    Stream& stream, std::span<const std::string> protocols);

// Answers the dialer's proposals; returns the first one in `supported`.
asio::awaitable<std::expected<std::string, MultistreamError>> accept_protocol(
    Stream& stream, std::span<const std::string> supported);

}  // namespace p2p::multistream
