/*
 * Renders Kademlia events as one line of debug text. Render has one overload per KadEvent
 * alternative, and every peer id, address, key, value and refusal reason goes through
 * bounded_debug_quote before formatting. Keys are limited to kKeyShown and values to kValueShown,
 * while a value's full length is still printed beside it.
 */
#include "p2p/kad/events.h"

#include "p2p/encoding/bounded_debug_text.h"

namespace p2p::kad {
namespace {

// Lengths passed to bounded_debug_quote for record keys and record values.
constexpr std::size_t kKeyShown = 128;
constexpr std::size_t kValueShown = 64;

std::string key_text(const std::vector<std::uint8_t>& key) { return "Key(" + bounded_debug_quote(key, kKeyShown) + ")"; }

// nullopt renders as Ok; an error's text is quoted like any other value.
std::string error_text(const std::optional<QueryError>& e) {
  return e ? "Err(" + bounded_debug_quote(to_string(*e)) + ")" : std::string("Ok");
}

std::string stats_text(const QueryStats& s) {
  // The doubled braces are fmt escapes for literal { and }.
  return fmt::format("QueryStats {{ requests: {}, failures: {}, hops: {}, duration: {}ms }}", s.requests, s.failures,
                     s.hops, s.duration.count());
}

struct Render {
  std::string operator()(const RoutingUpdated& e) const {
    std::vector<std::string> addrs;
    for (const auto& a : e.addresses) addrs.push_back(bounded_debug_quote(a.to_string()));
    return fmt::format("RoutingUpdated {{ peer: PeerId({}), is_new_peer: {}, addresses: [{}] }}",
                       bounded_debug_quote(e.peer.to_string()), e.is_new_peer, fmt::join(addrs, ", "));
  }
  std::string operator()(const InboundRequest& e) const {
    return fmt::format("InboundRequest {{ peer: PeerId({}), request: {}, key: {}{} }}", bounded_debug_quote(e.peer.to_string()),
                       to_string(e.type), key_text(e.key),
                       e.refused ? ", refused: " + bounded_debug_quote(*e.refused) : std::string());
  }
  std::string operator()(const GetRecordFound& e) const {
    return fmt::format(
        "OutboundQueryProgressed {{ id: QueryId({}), result: GetRecord(Ok(FoundRecord {{ peer: {}, record: Record {{ "
        "key: {}, value: {} ({} bytes) }} }})), stats: {} }}",
        e.id, e.peer ? fmt::format("Some(PeerId({}))", bounded_debug_quote(e.peer->to_string())) : std::string("None"),
        key_text(e.record.key), bounded_debug_quote(e.record.value, kValueShown), e.record.value.size(), stats_text(e.stats));
  }
  // With no error, the result reads as finished with no additional record, so the Ok branch of
  // error_text is never reached here.
  std::string operator()(const GetRecordFinished& e) const {
    return fmt::format("OutboundQueryProgressed {{ id: QueryId({}), result: GetRecord({}), key: {}, stats: {} }}",
                       e.id, e.error ? error_text(e.error) : "Ok(FinishedWithNoAdditionalRecord)", key_text(e.key),
                       stats_text(e.stats));
  }
  std::string operator()(const PutRecordFinished& e) const {
    return fmt::format(
        "OutboundQueryProgressed {{ id: QueryId({}), result: PutRecord({}), key: {}, stored_at: {}, stats: {} }}", e.id,
        error_text(e.error), key_text(e.key), e.stored_at, stats_text(e.stats));
  }
  std::string operator()(const BootstrapFinished& e) const {
    return fmt::format(
        "OutboundQueryProgressed {{ id: QueryId({}), result: Bootstrap({}), routing_table_size: {}, stats: {} }}",
        e.id, error_text(e.error), e.routing_table_size, stats_text(e.stats));
  }
};

}  // namespace

std::string_view to_string(QueryError error) {
  switch (error) {
    case QueryError::NotFound: return "record not found";
    case QueryError::QuorumFailed: return "quorum failed";
    case QueryError::Timeout: return "query timed out";
  }
  return "query failed";
}

// std::visit picks the Render overload for whichever alternative the event holds.
std::string debug_string(const KadEvent& event) { return std::visit(Render{}, event); }

}  // namespace p2p::kad
