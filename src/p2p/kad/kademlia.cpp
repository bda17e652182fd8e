/*
 * Runs Kademlia over a host, keeping a routing table and a record store under one mutex and
 * serving inbound requests on the protocol's streams. Bootstrap, put and get run as detached
 * coroutines, each on its own strand. Each query seeds a ClosestPeersIter from the table, and
 * run_lookup sends the iterator's requests concurrently, feeding outcomes back through a channel
 * until the iterator finishes or the query deadline passes. Connection callbacks track live
 * connections, so only addresses we reached or that identify announced while connected enter the
 * table. Results leave through the sink as KadEvents emitted outside the mutex.
 */
#include "p2p/kad/kademlia.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "p2p/kad/address_filter.h"
#include "p2p/kad/closest_peers_iter.h"
#include "p2p/kad/inbound.h"
#include "p2p/kad/limits.h"
#include "p2p/io/length_prefixed.h"
#include "p2p/swarm/stream_deadline.h"

namespace p2p::kad {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// One finished request of a lookup: the peer that was asked, and either its decoded response or an
// error text.
struct Outcome {
  PeerId peer;
  std::expected<Message, std::string> result;
};
using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

// Outcomes that may queue up for one query: alpha live requests plus those
// that answer after their own deadline.
constexpr std::size_t kOutcomeQueue = 256;

// Translates a refusal by the local store in put_record into the error returned to the caller;
// several StoreError values share one KadError.
KadError to_kad_error(StoreError e) {
  switch (e) {
    case StoreError::MaxRecords:
    case StoreError::PeerQuota: return KadError::StoreMaxRecords;
    case StoreError::ValueTooLarge: return KadError::StoreValueTooLarge;
    case StoreError::KeyTooLarge:
    case StoreError::MaxProvidedKeys: return KadError::StoreKeyTooLarge;
  }
  return KadError::StoreMaxRecords;
}

// Elapsed time since start, truncated to whole milliseconds for QueryStats.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A random key in peer-id form (sha2-256 multihash), to look up far corners
// of the key space.
std::vector<std::uint8_t> random_peer_key() {
  // The two-byte prefix is followed by 32 random bytes from libsodium, giving a 34-byte key.
  std::vector<std::uint8_t> key{0x12, 0x20};
  key.resize(34);
  randombytes_buf(key.data() + 2, 32);
  return key;
}

}  // namespace

std::string_view to_string(KadError error) {
  switch (error) {
    case KadError::NoKnownPeers: return "no known peers";
    case KadError::StoreMaxRecords: return "the local store cannot store any more records";
    case KadError::StoreValueTooLarge: return "the record value is too large";
    case KadError::StoreKeyTooLarge: return "the record key is too large";
  }
  return "kademlia error";
}

struct Kademlia::Private {};

// table_ and store_ are built from config_ after it has been moved in, so config_ must be declared
// before them.
Kademlia::Kademlia(Private, Host& host, KadConfig config, EventSink<KadEvent> sink)
    : host_(host.handle()),
      local_id_(host.local_peer_id()),
      executor_(host.executor()),
      config_(std::move(config)),
      sink_(std::move(sink)),
      table_(host.local_peer_id(), config_.replication_factor),
      store_(config_.store) {}

// The stream handler holds only a weak pointer, so registering it does not keep the behaviour
// alive, and a stream arriving after destruction is not served.
std::shared_ptr<Kademlia> Kademlia::create(Host& host, KadConfig config, EventSink<KadEvent> sink) {
  auto self = std::make_shared<Kademlia>(Private{}, host, std::move(config), std::move(sink));
  std::weak_ptr<Kademlia> weak = self;
  host.set_stream_handler(self->config_.protocol, [weak](InboundStream inbound) -> asio::awaitable<void> {
    if (auto kad = weak.lock()) co_await kad->serve_inbound(std::move(inbound));
  });
  // Registered as a raw pointer; the destructor removes it again if the host still exists.
  host.add_connection_observer(self.get());
  return self;
}

Kademlia::~Kademlia() {
  if (auto host = host_.lock()) host->remove_connection_observer(this);
}

void Kademlia::emit(KadEvent event) {
  if (sink_) sink_(std::move(event));
}

// Each call takes the next value under the mutex, so concurrent queries never share an id.
QueryId Kademlia::next_query_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

// Requires mutex_ held. The address is stored without its peer id. Only Inserted and AddressAdded
// produce a RoutingUpdated, which carries every address the entry now holds.
std::optional<KadEvent> Kademlia::insert_locked(const PeerId& peer, const Multiaddr& address, bool connected) {
  const auto outcome = table_.add_address(peer, address.without_peer_id(), connected, Clock::now());
  if (outcome != InsertOutcome::Inserted && outcome != InsertOutcome::AddressAdded) return std::nullopt;
  const auto* entry = table_.find(peer);
  return RoutingUpdated{peer, outcome == InsertOutcome::Inserted, entry ? entry->addresses : std::vector<Multiaddr>{}};
}

InsertOutcome Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  std::optional<KadEvent> event;
  InsertOutcome outcome = InsertOutcome::Invalid;
  {
    std::lock_guard lock(mutex_);
    auto conn = connections_.find(peer);
    // The live connection's address, if any, decides whether a loopback address is acceptable.
    const std::optional<Multiaddr> via =
        conn == connections_.end() ? std::nullopt : std::optional<Multiaddr>(conn->second.address);
    if (!is_dialable_address(address, via)) return InsertOutcome::Invalid;
    const auto* before = table_.find(peer);
    const bool known = before != nullptr;
    event = insert_locked(peer, address, via.has_value());
    const auto* after = table_.find(peer);
    // The outcome is derived from the table before and after the insert. A peer still absent
    // afterwards is BucketFull, except our own id, which is Invalid.
    if (event) outcome = known ? InsertOutcome::AddressAdded : InsertOutcome::Inserted;
    else if (after != nullptr) outcome = InsertOutcome::Unchanged;
    else outcome = peer == local_id_ ? InsertOutcome::Invalid : InsertOutcome::BucketFull;
  }
  if (event) emit(std::move(*event));
  return outcome;
}

void Kademlia::on_peer_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                                  const std::vector<Multiaddr>& listen_addresses) {
  // Peers that do not list our protocol are ignored, and so are peers with no live connection.
  if (std::find(protocols.begin(), protocols.end(), config_.protocol) == protocols.end()) return;
  std::vector<KadEvent> events;
  {
    std::lock_guard lock(mutex_);
    auto conn = connections_.find(peer);
    if (conn == connections_.end()) return;
    const Multiaddr via = conn->second.address;
    std::size_t taken = 0;
    for (const auto& a : listen_addresses) {
      // At most kMaxAddressesPerPeer dialable addresses are inserted per identify; undialable ones
      // do not count toward the limit.
      if (taken >= kMaxAddressesPerPeer) break;
      if (!is_dialable_address(a, via)) continue;
      ++taken;
      if (auto e = insert_locked(peer, a, true)) events.push_back(std::move(*e));
    }
    // If the peer announced nothing usable, fall back to the address of the connection, but only
    // when we dialed it, since the remote address of an inbound connection need not be dialable.
    if (taken == 0 && conn->second.dialed && is_dialable_address(via, via)) {
      if (auto e = insert_locked(peer, via, true)) events.push_back(std::move(*e));
    }
  }
  for (auto& e : events) emit(std::move(e));
}

void Kademlia::on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction direction) {
  std::lock_guard lock(mutex_);
  // With several connections, the most recent one's address and direction replace the earlier
  // entry.
  connections_.insert_or_assign(peer, LiveConnection{remote_address, direction == Direction::Outbound});
  table_.set_connected(peer, true, Clock::now());
}

void Kademlia::on_connection_closed(const PeerId& peer, const Multiaddr&, std::size_t remaining) {
  // Only the close of the peer's last connection clears its connection state; remaining counts
  // those still open.
  if (remaining > 0) return;
  std::lock_guard lock(mutex_);
  connections_.erase(peer);
  table_.set_connected(peer, false, Clock::now());
}

// Called after a lookup reply arrives: the dialed address has just worked, so it is inserted or
// refreshed as connected.
void Kademlia::note_responsive(const PeerId& peer) {
  std::optional<KadEvent> event;
  {
    std::lock_guard lock(mutex_);
    auto conn = connections_.find(peer);
    if (conn == connections_.end() || !conn->second.dialed) return;
    const Multiaddr& address = conn->second.address;
    if (is_dialable_address(address, address)) event = insert_locked(peer, address, true);
  }
  if (event) emit(std::move(*event));
}

// Called when a lookup request fails outright; a request that merely passes its deadline in
// run_lookup does not reach here.
void Kademlia::note_unreachable(const PeerId& peer) {
  std::lock_guard lock(mutex_);
  // A connected peer that failed one request may just be slow; only peers we
  // cannot reach at all leave the table.
  if (connections_.contains(peer)) return;
  table_.remove(peer);
}

std::vector<PeerId> Kademlia::routing_table_peers() const {
  std::lock_guard lock(mutex_);
  return table_.peers();
}

std::optional<Record> Kademlia::local_record(std::span<const std::uint8_t> key) const {
  std::lock_guard lock(mutex_);
  return store_.get(key);
}

void Kademlia::remove_record(std::span<const std::uint8_t> key) {
  std::lock_guard lock(mutex_);
  store_.remove_own(key);
}

asio::awaitable<void> Kademlia::serve_inbound(InboundStream inbound) {
  auto& stream = *inbound.stream;
  const auto executor = co_await asio::this_coro::executor;
  // The peer opened a kad stream to us, so it speaks the protocol: an
  // address we reached it on is one we know works.
  {
    std::optional<KadEvent> event;
    {
      std::lock_guard lock(mutex_);
      auto conn = connections_.find(inbound.peer);
      if (conn != connections_.end() && conn->second.dialed &&
          is_dialable_address(conn->second.address, conn->second.address))
        event = insert_locked(inbound.peer, conn->second.address, true);
    }
    if (event) emit(std::move(*event));
  }
  // Each stream serves at most kMaxRequestsPerStream requests; after that the loop ends and our
  // writing half is closed.
  for (std::size_t served = 0; served < kMaxRequestsPerStream; ++served) {
    // The idle deadline covers only the wait for the next frame.
    StreamDeadline idle(executor, stream, config_.inbound_idle_timeout);
    auto frame = co_await read_length_prefixed(stream, kMaxMessageBytes);
    idle.disarm();
    if (!frame) {
      // Read errors other than ConnectionReset are logged; the stream is reset either way.
      if (frame.error().kind != IoErrorKind::ConnectionReset) {
        fmt::print(stderr, "[KAD] Dropping stream from {}: {}\n", inbound.peer, frame.error());
      }
      stream.reset();
      co_return;
    }
    // An empty frame means a clean end of stream, which leads to a normal close of our side.
    if (!*frame) break;
    auto request = decode_message(**frame);
    if (!request) {
      fmt::print(stderr, "[KAD] Malformed message from {}: {}\n", inbound.peer, request.error());
      stream.reset();
      co_return;
    }
    // The placeholder error exists only because std::expected needs a value here; answer_request
    // always overwrites it.
    std::expected<InboundAnswer, InboundError> answer = std::unexpected(InboundError::MissingRecord);
    {
      std::lock_guard lock(mutex_);
      // Runs under the mutex because it reads the table and may change the store.
      answer = answer_request(*request, inbound.peer, table_, store_, config_.replication_factor, Clock::now());
    }
    std::optional<std::string> refused;
    if (!answer) refused = std::string(to_string(answer.error()));
    else if (answer->store_error) refused = std::string(to_string(*answer->store_error));
    emit(InboundRequest{inbound.peer, request->type, request->key, refused});
    // A refusal of either kind is reported in the event and then ends the whole stream with a
    // reset.
    if (refused) {
      fmt::print(stderr, "[KAD] Refused {} from {}: {}\n", request->type, inbound.peer, *refused);
      stream.reset();
      co_return;
    }
    // A request with no response, such as ADD_PROVIDER, goes straight on to the next frame.
    if (!answer->response) continue;
    // This deadline lives until the end of the loop iteration, so it covers only this response's
    // write.
    StreamDeadline write_deadline(executor, stream, config_.request_timeout);
    if (auto w = co_await write_length_prefixed(stream, encode_message(*answer->response)); !w) co_return;
  }
  co_await stream.close_write();
}

asio::awaitable<std::expected<Message, std::string>> Kademlia::send_request(PeerInfo peer, Message request,
                                                                            bool expect_response) {
  // Held for the whole exchange: the stream belongs to the host.
  auto host = host_.lock();
  if (!host) co_return std::unexpected(std::string("the connection manager is gone"));
  auto opened = co_await host->new_stream(peer.id, config_.protocol, peer.addresses);
  if (!opened) co_return std::unexpected(opened.error().message);
  auto& stream = **opened;
  const auto executor = co_await asio::this_coro::executor;
  // One deadline spans the write, the read and the close of this exchange.
  StreamDeadline deadline(executor, stream, config_.request_timeout);
  if (auto w = co_await write_length_prefixed(stream, encode_message(request)); !w) {
    co_return std::unexpected(fmt::format("{}", w.error()));
  }
  // Without an expected response, closing our half ends the exchange, and a default Message is
  // returned as success.
  if (!expect_response) {
    co_await stream.close_write();
    co_return Message{};
  }
  auto frame = co_await read_length_prefixed(stream, kMaxMessageBytes);
  if (!frame) co_return std::unexpected(fmt::format("{}", frame.error()));
  if (!*frame) co_return std::unexpected(std::string("stream closed without a response"));
  auto response = decode_message(**frame);
  if (!response) {
    fmt::print(stderr, "[KAD] Malformed response from {}: {}\n", peer.id, response.error());
    stream.reset();
    co_return std::unexpected(fmt::format("{}", response.error()));
  }
  co_await stream.close_write();
  co_return std::move(*response);
}

template <class OnResponse>
asio::awaitable<bool> Kademlia::run_lookup(ClosestPeersIter& iter, Message request, Clock::time_point deadline,
                                           OnResponse on_response) {
  const auto executor = co_await asio::this_coro::executor;
  // The channel is shared with the spawned senders, so a reply arriving after this lookup returned
  // still has somewhere to go; try_send never blocks them.
  auto outcomes = std::make_shared<OutcomeChannel>(executor, kOutcomeQueue);
  // Maps each peer asked to its own request deadline; an outcome counts only while its peer is
  // still here.
  std::unordered_map<PeerId, Clock::time_point> pending;
  // Keeps the behaviour alive inside every spawned request.
  auto self = shared_from_this();
  bool stop = false;
  for (;;) {
    // Fills every slot the iterator allows before waiting; next() marks each returned peer as
    // Waiting.
    while (auto peer = iter.next()) {
      pending.insert_or_assign(peer->id, Clock::now() + config_.request_timeout);
      asio::co_spawn(
          executor,
          [self, outcomes, peer = *peer, request]() -> asio::awaitable<void> {
            auto result = co_await self->send_request(peer, request, true);
            outcomes->try_send(asio::error_code{}, Outcome{peer.id, std::move(result)});
          },
          asio::detached);
    }
    // Succeeds once a callback asked to stop, once the iterator is finished, or once nothing is
    // outstanding and nobody is left to ask.
    if (stop || iter.finished() || pending.empty()) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    // Wakes at the earliest request deadline or at the query deadline, whichever comes first.
    // Example: with the query due in 10 s and requests due in 3 s and 5 s, the timer fires after 3
    // s.
    auto wake = deadline;
    for (const auto& [_, at] : pending) wake = std::min(wake, at);
    asio::steady_timer timer(executor, wake);
    // Whichever finishes first cancels the other: an outcome from the channel, or the timer.
    auto next = co_await (outcomes->async_receive(as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(as_tuple(asio::use_awaitable)));
    if (next.index() == 0) {
      auto [ec, outcome] = std::move(std::get<0>(next));
      if (ec || pending.erase(outcome.peer) == 0) continue;  // late: its deadline already counted it failed
      if (outcome.result) {
        iter.on_success(outcome.peer, outcome.result->closer_peers);
        note_responsive(outcome.peer);
        // A true from on_response stops the lookup at the top of the loop; requests still pending
        // are not awaited.
        if (on_response(outcome.peer, *outcome.result)) stop = true;
      } else {
        iter.on_failure(outcome.peer);
        // An explicit failure may remove the peer from the table if it has no live connection; a
        // passed deadline below only fails it in the iterator.
        note_unreachable(outcome.peer);
      }
    } else {
      const auto t = Clock::now();
      // Every request whose own deadline has passed counts as failed, and the peer's later reply
      // then finds no pending entry.
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second <= t) {
          iter.on_failure(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
}

std::expected<QueryId, KadError> Kademlia::bootstrap() {
  {
    std::lock_guard lock(mutex_);
    // Bootstrap needs at least one known peer to seed its lookups.
    if (table_.empty()) return std::unexpected(KadError::NoKnownPeers);
  }
  const QueryId id = next_query_id();
  // Each query gets a fresh strand, and its senders are spawned on that same executor, so they
  // never run at the same time as the query. The table and store are still guarded by mutex_.
  asio::co_spawn(asio::make_strand(executor_), run_bootstrap(id), asio::detached);
  return id;
}

asio::awaitable<void> Kademlia::run_bootstrap(QueryId id) {
  auto self = shared_from_this();
  const auto start = Clock::now();
  const auto deadline = start + config_.query_timeout;
  QueryStats stats;
  bool timed_out = false;
  // Our own id fills the near buckets, a random id some far ones. (Built
  // without a braced list: GCC 12 mishandles initializer lists in coroutines.)
  std::vector<std::vector<std::uint8_t>> keys;
  keys.push_back(local_id_.bytes());
  keys.push_back(random_peer_key());
  // The two lookups run one after the other and share one deadline; a timeout in the first skips
  // the second.
  for (const auto& key : keys) {
    ClosestPeersIter iter(key_hash(key), local_id_, config_.replication_factor, config_.parallelism);
    {
      std::lock_guard lock(mutex_);
      iter.add_candidates(table_.closest(key_hash(key), config_.replication_factor), 0);
    }
    Message request{MessageType::FindNode, key, std::nullopt, {}, {}};
    // The callback never asks to stop, so each lookup runs until the iterator finishes.
    const bool done = co_await run_lookup(iter, request, deadline, [](const PeerId&, const Message&) { return false; });
    stats.requests += iter.requests();
    stats.failures += iter.failures();
    if (!done) {
      timed_out = true;
      break;
    }
  }
  stats.duration = since(start);
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    size = table_.size();
  }
  // The size is read after both lookups, so it includes peers learned during them.
  emit(BootstrapFinished{id, timed_out ? std::optional(QueryError::Timeout) : std::nullopt, size, stats});
}

std::expected<QueryId, KadError> Kademlia::put_record(Record record) {
  {
    std::lock_guard lock(mutex_);
    // The record is stored locally first; a local refusal fails put_record at once, and no query
    // starts.
    if (auto stored = store_.put(record); !stored) return std::unexpected(to_kad_error(stored.error()));
  }
  const QueryId id = next_query_id();
  asio::co_spawn(asio::make_strand(executor_), run_put(id, std::move(record)), asio::detached);
  return id;
}

asio::awaitable<void> Kademlia::run_put(QueryId id, Record record) {
  auto self = shared_from_this();
  const auto start = Clock::now();
  const auto deadline = start + config_.query_timeout;
  const KeyHash target = key_hash(record.key);
  ClosestPeersIter iter(target, local_id_, config_.replication_factor, config_.parallelism);
  {
    std::lock_guard lock(mutex_);
    iter.add_candidates(table_.closest(target, config_.replication_factor), 0);
  }
  Message find{MessageType::FindNode, record.key, std::nullopt, {}, {}};
  // The FIND_NODE phase only picks the targets; its responses feed the iterator and nothing else.
  bool in_time = co_await run_lookup(iter, find, deadline, [](const PeerId&, const Message&) { return false; });
  QueryStats stats{iter.requests(), iter.failures(), 0, {}};

  // Store at the closest peers that answered, all at once.
  std::size_t stored_at = 0;
  // Up to replication_factor peers that answered, nearest first; peers that failed or never
  // replied are not stored at.
  const auto targets = iter.closest_succeeded();
  if (in_time && !targets.empty()) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcomes = std::make_shared<OutcomeChannel>(executor, kOutcomeQueue);
    Message put{MessageType::PutValue, record.key, Record{record.key, record.value, std::nullopt}, {}, {}};
    for (const auto& peer : targets) {
      // hops is the largest depth among the targets plus one; for example, targets learned at
      // depths 0 and 2 give 3.
      stats.hops = std::max(stats.hops, iter.depth_of(peer.id) + 1);
      asio::co_spawn(
          executor,
          [self, outcomes, peer, put]() -> asio::awaitable<void> {
            auto result = co_await self->send_request(peer, put, true);
            outcomes->try_send(asio::error_code{}, Outcome{peer.id, std::move(result)});
          },
          asio::detached);
    }
    // All stores share one deadline: request_timeout from now, but never later than the query
    // deadline.
    const auto put_deadline = std::min(deadline, Clock::now() + config_.request_timeout);
    std::size_t answered = 0;
    // The loop stops on the timer or after every target answered; stores still out at that point
    // count neither as requests nor as failures.
    while (answered < targets.size()) {
      asio::steady_timer timer(executor, put_deadline);
      auto next = co_await (outcomes->async_receive(as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(as_tuple(asio::use_awaitable)));
      if (next.index() != 0) break;
      auto [ec, outcome] = std::move(std::get<0>(next));
      if (ec) break;
      ++answered;
      ++stats.requests;
      if (outcome.result) ++stored_at;
      else ++stats.failures;
    }
    // No store succeeding once the query deadline has passed counts as a timeout; otherwise no
    // store succeeding counts as QuorumFailed.
    if (stored_at == 0 && Clock::now() >= deadline) in_time = false;
  }
  stats.duration = since(start);
  std::optional<QueryError> error;
  if (stored_at == 0) error = in_time ? QueryError::QuorumFailed : QueryError::Timeout;
  emit(PutRecordFinished{id, record.key, error, stored_at, stats});
}

QueryId Kademlia::get_record(std::vector<std::uint8_t> key) {
  const QueryId id = next_query_id();
  asio::co_spawn(asio::make_strand(executor_), run_get(id, std::move(key)), asio::detached);
  return id;
}

asio::awaitable<void> Kademlia::run_get(QueryId id, std::vector<std::uint8_t> key) {
  auto self = shared_from_this();
  const auto start = Clock::now();
  // A local copy answers at once, without any network request.
  if (auto local = local_record(key)) {
    // A quorum of one is met by our own copy.
    emit(GetRecordFound{id, std::nullopt, std::move(*local), QueryStats{0, 0, 0, since(start)}});
    emit(GetRecordFinished{id, key, std::nullopt, QueryStats{0, 0, 0, since(start)}});
    co_return;
  }
  const KeyHash target = key_hash(key);
  ClosestPeersIter iter(target, local_id_, config_.replication_factor, config_.parallelism);
  {
    std::lock_guard lock(mutex_);
    iter.add_candidates(table_.closest(target, config_.replication_factor), 0);
  }
  Message request{MessageType::GetValue, key, std::nullopt, {}, {}};
  bool found = false;
  const bool in_time = co_await run_lookup(
      iter, request, start + config_.query_timeout, [&](const PeerId& peer, const Message& response) {
        // A response with no record, or with a record for another key, does not end the lookup.
        if (!response.record || response.record->key != key) return false;
        found = true;
        // hops is the responder's depth plus one; a seed from our own table (depth 0) gives 1.
        QueryStats stats{iter.requests(), iter.failures(), iter.depth_of(peer) + 1, since(start)};
        emit(GetRecordFound{id, peer, Record{response.record->key, response.record->value, std::nullopt}, stats});
        return true;
      });
  std::optional<QueryError> error;
  // found is set only inside the callback, so a lookup that found a record reports no error even
  // if it later timed out.
  if (!found) error = in_time ? QueryError::NotFound : QueryError::Timeout;
  emit(GetRecordFinished{id, key, error, QueryStats{iter.requests(), iter.failures(), 0, since(start)}});
}

}  // namespace p2p::kad
