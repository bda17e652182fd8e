/*
 * Names ping failure kinds and renders a PingFailure as debug text.
 */
#include "p2p/ping/ping_event.h"

#include "p2p/encoding/debug_text.h"

namespace p2p {

std::string_view to_string(PingFailureKind kind) {
  switch (kind) {
    case PingFailureKind::Timeout: return "Timeout";
    case PingFailureKind::Unsupported: return "Unsupported";
    case PingFailureKind::Other: return "Other";
  }
  // Values outside the enum print as "Other".
  return "Other";
}

std::string debug_text(const PingFailure& f) { return debug_kind_and_message(f); }

}  // namespace p2p
