#pragma once

// Failures of the connection manager. Each prints in a debug form, the kind
// followed by the reason in quotes, e.g. Transport("handshake timed out"),
// which is how the programs show them.

#include <fmt/format.h>
#include <string>
#include <string_view>

namespace p2p {

enum class DialErrorKind {
  LocalPeerId,          // the address names our own peer id
  NoAddresses,          // nothing to dial for the peer
  UnsupportedAddress,   // no transport can dial this address shape
  ConnectionLimit,      // the peer already has the maximum of connections
  WrongPeerId,          // the remote proved to be another peer
  Transport,            // the transport's dial failed
  Aborted,              // the swarm was shut down meanwhile
};

struct DialError {
  DialErrorKind kind = DialErrorKind::Transport;
  std::string message;
};

enum class ListenErrorKind { UnsupportedAddress, Transport, Closed };

struct ListenError {
  ListenErrorKind kind = ListenErrorKind::Transport;
  std::string message;
};

// Why an established connection closed.
enum class ConnectionErrorKind {
  KeepAliveTimeout,  // idle for longer than the idle-connection time-out
  Io,                // closed by the peer or by the transport
};

struct ConnectionError {
  ConnectionErrorKind kind = ConnectionErrorKind::Io;
  std::string message;
};

// Why an accepted connection was refused before it counted as established.
enum class IncomingErrorKind { ConnectionLimit, Transport };

struct IncomingConnectionFailure {
  IncomingErrorKind kind = IncomingErrorKind::Transport;
  std::string message;
};

std::string_view to_string(DialErrorKind kind);
std::string_view to_string(ListenErrorKind kind);
std::string_view to_string(ConnectionErrorKind kind);
std::string_view to_string(IncomingErrorKind kind);

std::string debug_text(const DialError& e);
std::string debug_text(const ListenError& e);
std::string debug_text(const ConnectionError& e);
std::string debug_text(const IncomingConnectionFailure& e);

}  // namespace p2p

template <class T>
  requires std::same_as<T, p2p::DialError> || std::same_as<T, p2p::ListenError> ||
           std::same_as<T, p2p::ConnectionError> || std::same_as<T, p2p::IncomingConnectionFailure>
struct fmt::formatter<T> : fmt::formatter<std::string> {
  auto format(const T& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::debug_text(e), ctx);
  }
};
