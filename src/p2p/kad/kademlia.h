#pragma once

// The Kademlia DHT behaviour ("/ipfs/kad/1.0.0"): answers every inbound
// request (there is no client-only mode), keeps the routing table and the
// record store, and runs the iterative queries the program asks for. Results
// arrive later as KadEvent through the sink; what is refused at once is
// returned as KadError.

#include <chrono>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/kad/events.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"
#include "p2p/swarm/host.h"

namespace p2p::kad {

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";

struct KadConfig {
  std::string protocol{kProtocol};
  std::size_t replication_factor = 20;  // k: bucket size and peers stored at
  std::size_t parallelism = 3;          // alpha: requests in flight per query
  std::chrono::milliseconds query_timeout{60'000};
  std::chrono::milliseconds request_timeout{10'000};
  // An inbound stream on which the peer sends nothing for this long is reset.
  std::chrono::milliseconds inbound_idle_timeout{60'000};
  RecordStoreConfig store{};
};

enum class KadError { NoKnownPeers, StoreMaxRecords, StoreValueTooLarge, StoreKeyTooLarge };
std::string_view to_string(KadError error);

class Kademlia final : public ConnectionObserver, public std::enable_shared_from_this<Kademlia> {
 public:
  // Registers the stream handler and the connection observer on `host`. The
  // behaviour holds only the host's handle: queries still running when the
  // host goes fail, and the observer is removed when the behaviour goes.
  static std::shared_ptr<Kademlia> create(Host& host, KadConfig config, EventSink<KadEvent> sink);
  ~Kademlia() override;

  // Adds an address of a peer to the routing table when this node could dial
  // it. Returns what happened; a RoutingUpdated event follows a change.
  InsertOutcome add_address(const PeerId& peer, const Multiaddr& address);

  // Identify told us what a connected peer speaks and where it listens: a peer
  // that speaks Kademlia enters the routing table with its dialable addresses.
  void on_peer_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                          const std::vector<Multiaddr>& listen_addresses);

  // Looks up our own id (and a random one) to fill the routing table.
  // Refused with NoKnownPeers when the table is empty.
  std::expected<QueryId, KadError> bootstrap();
  // Stores locally, then at the k closest peers; a quorum of one peer.
  std::expected<QueryId, KadError> put_record(Record record);
  // Reports each record found, then a final GetRecordFinished.
  QueryId get_record(std::vector<std::uint8_t> key);

  std::vector<PeerId> routing_table_peers() const;
  std::optional<Record> local_record(std::span<const std::uint8_t> key) const;
  // Stops holding a record we put; the peers that store it forget it when
  // its time-to-live runs out.
  void remove_record(std::span<const std::uint8_t> key);

  void on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction direction) override;
  void on_connection_closed(const PeerId& peer, const Multiaddr& remote_address, std::size_t remaining) override;

  struct Private;
  Kademlia(Private, Host& host, KadConfig config, EventSink<KadEvent> sink);

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<void> serve_inbound(InboundStream inbound);
  asio::awaitable<std::expected<Message, std::string>> send_request(PeerInfo peer, Message request,
                                                                    bool expect_response);
  // Runs the iterative lookup; `on_response` returns true to stop early.
  // Returns false when the deadline passed first.
  template <class OnResponse>
  asio::awaitable<bool> run_lookup(class ClosestPeersIter& iter, Message request, Clock::time_point deadline,
                                   OnResponse on_response);
  asio::awaitable<void> run_bootstrap(QueryId id);
  asio::awaitable<void> run_put(QueryId id, Record record);
  asio::awaitable<void> run_get(QueryId id, std::vector<std::uint8_t> key);

  // Adds under the lock; returns the event to emit once the lock is released.
  std::optional<KadEvent> insert_locked(const PeerId& peer, const Multiaddr& address, bool connected);
  void note_responsive(const PeerId& peer);
  void note_unreachable(const PeerId& peer);
  void emit(KadEvent event);
  QueryId next_query_id();

  std::weak_ptr<Host> host_;
  PeerId local_id_;
  asio::any_io_executor executor_;
  KadConfig config_;
  EventSink<KadEvent> sink_;

  mutable std::mutex mutex_;
  RoutingTable table_;
  RecordStore store_;
  // One live connection per peer: its remote address, and whether we dialed
  // it. Only an address we dialed is known to accept connections: a peer
  // that dialed us may have done so from a port it does not listen on.
  struct LiveConnection {
    Multiaddr address;
    bool dialed = false;
  };
  std::unordered_map<PeerId, LiveConnection> connections_;
  QueryId next_id_ = 1;
};

}  // namespace p2p::kad

template <>
struct fmt::formatter<p2p::kad::KadError> : fmt::formatter<std::string_view> {
  auto format(p2p::kad::KadError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::kad::to_string(e), ctx);
  }
};
