/*
 * Turns each swarm error kind into a fixed name and each error struct into its debug text. The fmt
 * formatters declared with the structs call debug_text, so formatting any of these errors with fmt
 * yields that text.
 */
#include "p2p/swarm/swarm_error.h"

#include "p2p/encoding/debug_text.h"

namespace p2p {
std::string_view to_string(DialErrorKind kind) {
  switch (kind) {
    case DialErrorKind::LocalPeerId: return "LocalPeerId";
    case DialErrorKind::NoAddresses: return "NoAddresses";
    case DialErrorKind::UnsupportedAddress: return "UnsupportedAddress";
    case DialErrorKind::ConnectionLimit: return "ConnectionLimit";
    case DialErrorKind::WrongPeerId: return "WrongPeerId";
    case DialErrorKind::Transport: return "Transport";
    case DialErrorKind::Aborted: return "Aborted";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which
  // prints as Transport; the fallbacks below do the same for their own kinds.
  return "Transport";
}

std::string_view to_string(ListenErrorKind kind) {
  switch (kind) {
    case ListenErrorKind::UnsupportedAddress: return "UnsupportedAddress";
    case ListenErrorKind::Transport: return "Transport";
    case ListenErrorKind::Closed: return "Closed";
  }
  return "Transport";
}

std::string_view to_string(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::KeepAliveTimeout: return "KeepAliveTimeout";
    // Printed in capitals, IO, not as the enumerator is spelled.
    case ConnectionErrorKind::Io: return "IO";
  }
  return "IO";
}

std::string_view to_string(IncomingErrorKind kind) {
  switch (kind) {
    case IncomingErrorKind::ConnectionLimit: return "ConnectionLimit";
    case IncomingErrorKind::Transport: return "Transport";
  }
  return "Transport";
}

std::string debug_text(const DialError& e) { return debug_kind_and_message(e); }
std::string debug_text(const ListenError& e) { return debug_kind_and_message(e); }
std::string debug_text(const ConnectionError& e) { return debug_kind_and_message(e); }
std::string debug_text(const IncomingConnectionFailure& e) { return debug_kind_and_message(e); }

}  // namespace p2p
