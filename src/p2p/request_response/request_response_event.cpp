/*
 * Turns request-response failure kinds and failures into text for logs: each to_string overload
 * maps an enumerator to its own name, and each debug_text passes a whole failure to the shared
 * kind-and-message helper.
 */
#include "p2p/request_response/request_response_event.h"

#include "p2p/encoding/debug_text.h"

namespace p2p {
std::string_view to_string(OutboundFailureKind kind) {
  switch (kind) {
    case OutboundFailureKind::DialFailure: return "DialFailure";
    case OutboundFailureKind::Timeout: return "Timeout";
    case OutboundFailureKind::ConnectionClosed: return "ConnectionClosed";
    case OutboundFailureKind::UnsupportedProtocols: return "UnsupportedProtocols";
    case OutboundFailureKind::Io: return "Io";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer,
  // which is then reported as Io.
  return "Io";
}

std::string_view to_string(InboundFailureKind kind) {
  switch (kind) {
    case InboundFailureKind::Timeout: return "Timeout";
    case InboundFailureKind::ConnectionClosed: return "ConnectionClosed";
    case InboundFailureKind::ResponseOmission: return "ResponseOmission";
    case InboundFailureKind::Io: return "Io";
  }
  return "Io";
}

std::string debug_text(const OutboundFailure& f) { return debug_kind_and_message(f); }
std::string debug_text(const InboundFailure& f) { return debug_kind_and_message(f); }

}  // namespace p2p
