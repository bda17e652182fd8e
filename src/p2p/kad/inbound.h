#pragma once

// Answers to inbound Kademlia requests, as pure functions of the request, the
// routing table and the record store. The stream handling around them only
// reads, calls and writes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "p2p/kad/message.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"

namespace p2p::kad {

enum class InboundError { MissingRecord, RecordKeyMismatch, StoreRefused, BadProvider };
std::string_view to_string(InboundError error);

struct InboundAnswer {
  std::optional<Message> response;  // ADD_PROVIDER is not answered
  std::optional<StoreError> store_error;
};

// `k` bounds the closer peers returned. A PUT_VALUE whose record key differs
// from the message key, or without a record, is refused; one the store
// refuses is reported in `store_error`. `now` dates what the store keeps.
std::expected<InboundAnswer, InboundError> answer_request(
    const Message& request, const PeerId& sender, const RoutingTable& table, RecordStore& store, std::size_t k,
    RecordStore::Clock::time_point now = RecordStore::Clock::now());

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::InboundError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::InboundError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
