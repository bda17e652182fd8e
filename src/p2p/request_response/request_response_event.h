/*
 * Declares the events a request-response behaviour reports and the failures they carry.
 * RequestResponseEvent gathers the five event structs into one variant, with request and response
 * types taken from a codec's Request and Response, and a program visits it to tell them apart.
 * Outbound events carry an OutboundRequestId and inbound ones an InboundRequestId, both plain
 * 64-bit integers; each failure pairs a kind with a free-text message.
 */
#pragma once

// Events of a request-response behaviour.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"
#include "p2p/request_response/response_channel.h"

namespace p2p {

using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
enum class InboundFailureKind { Timeout, ConnectionClosed, ResponseOmission, Io };

struct OutboundFailure {
  OutboundFailureKind kind = OutboundFailureKind::Io;
  std::string message;
};

struct InboundFailure {
  InboundFailureKind kind = InboundFailureKind::Io;
  std::string message;
};

std::string_view to_string(OutboundFailureKind kind);
std::string_view to_string(InboundFailureKind kind);
std::string debug_text(const OutboundFailure& f);
std::string debug_text(const InboundFailure& f);

template <class Request, class Response>
struct InboundRequest {
  PeerId peer;
  InboundRequestId request_id = 0;
  Request request;
  // Move-only, which makes InboundRequest, and so the whole event variant, move-only as well.
  ResponseChannel<Response> channel;
};

template <class Response>
struct ResponseReceived {
  PeerId peer;
  OutboundRequestId request_id = 0;
  Response response;
};

struct OutboundRequestFailed {
  PeerId peer;
  OutboundRequestId request_id = 0;
  OutboundFailure error;
};

struct InboundRequestFailed {
  PeerId peer;
  InboundRequestId request_id = 0;
  InboundFailure error;
};

struct ResponseSent {
  PeerId peer;
  InboundRequestId request_id = 0;
};

template <class Codec>
using RequestResponseEvent =
    std::variant<InboundRequest<typename Codec::Request, typename Codec::Response>,
                 ResponseReceived<typename Codec::Response>, OutboundRequestFailed, InboundRequestFailed, ResponseSent>;

}  // namespace p2p

// Constrained to exactly the two failure types; it reuses the string formatter's parsing, so
// string format specs such as a width apply to the debug text.
template <class T>
  requires std::same_as<T, p2p::OutboundFailure> || std::same_as<T, p2p::InboundFailure>
struct fmt::formatter<T> : fmt::formatter<std::string> {
  auto format(const T& f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::debug_text(f), ctx);
  }
};
