#pragma once

// What the Kademlia behaviour reports to the program: routing-table changes,
// inbound requests served, and the progress and outcome of its queries.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "p2p/identity/peer_id.h"
#include "p2p/kad/message.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::kad {

using QueryId = std::uint64_t;

struct QueryStats {
  std::size_t requests = 0;
  std::size_t failures = 0;
  // Hops from our own routing table to the peer that answered (get) or to
  // the farthest peer stored at (put).
  std::size_t hops = 0;
  std::chrono::milliseconds duration{0};
};

enum class QueryError { NotFound, QuorumFailed, Timeout };
std::string_view to_string(QueryError error);

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = true;
  std::vector<Multiaddr> addresses;
};

struct InboundRequest {
  PeerId peer;
  MessageType type;
  std::vector<std::uint8_t> key;
  // Set when the request was refused, with the reason.
  std::optional<std::string> refused;
};

struct GetRecordFound {
  QueryId id;
  std::optional<PeerId> peer;  // none: found in the local store
  Record record;
  QueryStats stats;
};

// The last event of a record lookup; no error after a record was found.
struct GetRecordFinished {
  QueryId id;
  std::vector<std::uint8_t> key;
  std::optional<QueryError> error;
  QueryStats stats;
};

struct PutRecordFinished {
  QueryId id;
  std::vector<std::uint8_t> key;
  std::optional<QueryError> error;
  std::size_t stored_at = 0;  // peers that acknowledged the record
  QueryStats stats;
};

struct BootstrapFinished {
  QueryId id;
  std::optional<QueryError> error;
  std::size_t routing_table_size = 0;
  QueryStats stats;
};

using KadEvent =
    std::variant<RoutingUpdated, InboundRequest, GetRecordFound, GetRecordFinished, PutRecordFinished, BootstrapFinished>;

// A one-line rendering with every peer-supplied value quoted, escaped and cut.
std::string debug_string(const KadEvent& event);

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::KadEvent> : fmt::formatter<std::string> {
  auto format(const p2p::kad::KadEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p2p::kad::debug_string(e), ctx);
  }
};

template <>
struct fmt::formatter<p2p::kad::QueryError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::QueryError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
