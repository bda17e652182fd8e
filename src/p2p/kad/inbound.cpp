/*
 * Maps each inbound Kademlia request to its answer, using only the routing table and record store
 * passed in. Malformed requests return an InboundError, while a refusal by the store comes back
 * inside InboundAnswer, so the caller can tell the two apart. ADD_PROVIDER produces no response
 * message.
 */
#include "p2p/kad/inbound.h"

namespace p2p::kad {

std::string_view to_string(InboundError error) {
  switch (error) {
    case InboundError::MissingRecord: return "PUT_VALUE without a record";
    case InboundError::RecordKeyMismatch: return "PUT_VALUE record key differs from the message key";
    case InboundError::StoreRefused: return "the record store refused the record";
    case InboundError::BadProvider: return "ADD_PROVIDER without a provider matching the sender";
  }
  return "invalid request";
}

std::expected<InboundAnswer, InboundError> answer_request(const Message& request, const PeerId& sender,
                                                          const RoutingTable& table, RecordStore& store,
                                                          std::size_t k, RecordStore::Clock::time_point now) {
  // Every response echoes the request's type and key; the other fields are filled per type below.
  Message response;
  response.type = request.type;
  response.key = request.key;
  // Evaluated lazily, so PING, PUT_VALUE and ADD_PROVIDER never query the routing table.
  const auto closer = [&] { return table.closest(key_hash(request.key), k, sender); };
  switch (request.type) {
    case MessageType::Ping:
      return InboundAnswer{std::move(response), std::nullopt};
    case MessageType::FindNode:
      response.closer_peers = closer();
      return InboundAnswer{std::move(response), std::nullopt};
    case MessageType::GetValue:
      // The optional third field of a found record is left empty. A miss still returns closer
      // peers.
      if (auto r = store.get(request.key, now)) response.record = Record{r->key, r->value, std::nullopt};
      response.closer_peers = closer();
      return InboundAnswer{std::move(response), std::nullopt};
    case MessageType::PutValue: {
      if (!request.record) return std::unexpected(InboundError::MissingRecord);
      if (request.record->key != request.key) return std::unexpected(InboundError::RecordKeyMismatch);
      // Only key and value are taken from the peer, and put_from receives the sender.
      auto stored = store.put_from(sender, Record{request.record->key, request.record->value, std::nullopt}, now);
      if (!stored) return InboundAnswer{std::nullopt, stored.error()};
      // The answer to a store is the request itself, also when our own record
      // of the key stays: the peer learns nothing of what we hold.
      return InboundAnswer{request, std::nullopt};
    }
    case MessageType::GetProviders:
      response.provider_peers = store.providers(request.key, now);
      response.closer_peers = closer();
      return InboundAnswer{std::move(response), std::nullopt};
    case MessageType::AddProvider: {
      // Only the sender may announce itself as a provider.
      bool any = false;
      // Provider entries naming any other peer are skipped without error; each one naming the
      // sender is added, and the first refusal by the store ends the request.
      for (const auto& p : request.provider_peers) {
        if (p.id != sender) continue;
        any = true;
        if (auto added = store.add_provider(request.key, p, now); !added) {
          return InboundAnswer{std::nullopt, added.error()};
        }
      }
      // No entry naming the sender means nothing was added.
      if (!any) return std::unexpected(InboundError::BadProvider);
      return InboundAnswer{std::nullopt, std::nullopt};
    }
  }
  return std::unexpected(InboundError::MissingRecord);
}

}  // namespace p2p::kad
