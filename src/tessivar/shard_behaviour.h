#pragma once

// The shard node's composed network behaviour: the DHT, identify, ping, the
// three request-response protocols of the system and a relay server, each
// registered on the connection manager, and the event types the loop pulls.
// The order of the fields is the order of the event variants.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "codec/message_codec.h"
#include "codec/metrics_codec.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"
#include "p2p/relay/relay_server.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "codec/torrent_codec.h"

namespace tessivar {

inline constexpr std::string_view kJsonMessageProtocol = "/json-message/1.0";
inline constexpr std::string_view kMetricsProtocol = "/metrics/1.0";

using JsonRequestResponse = p2p::RequestResponse<corvane::JsonCodec>;
using MetricsRequestResponse = p2p::RequestResponse<corvane::MetricsCodec>;
using TorrentRequestResponse = p2p::RequestResponse<torrent::TorrentCodec>;

using JsonEvent = JsonRequestResponse::Event;
using MetricsEvent = MetricsRequestResponse::Event;
using TorrentEvent = TorrentRequestResponse::Event;

struct ShardBehaviour {
  std::shared_ptr<p2p::kad::Kademlia> kademlia;
  std::unique_ptr<p2p::Identify> identify;
  std::unique_ptr<p2p::Ping> ping;
  std::unique_ptr<JsonRequestResponse> request_response;
  std::unique_ptr<MetricsRequestResponse> metrics;
  std::unique_ptr<TorrentRequestResponse> torrent;
  std::shared_ptr<p2p::relay::RelayServer> relay;
};

using ShardBehaviourEvent = std::variant<p2p::kad::KadEvent, p2p::IdentifyEvent, p2p::PingEvent, JsonEvent,
                                         MetricsEvent, TorrentEvent, p2p::relay::RelayEvent>;

// An event of the connection manager or of a behaviour.
using TessivarEvent = std::variant<p2p::SwarmEvent, ShardBehaviourEvent>;

// Queued by the loop's own timer when a deadline of the loop may have come;
// it carries nothing, the loop looks at its deadlines again.
struct DeadlineTick {};

// What the loop pulls from its one queue.
using LoopInput = std::variant<TessivarEvent, DeadlineTick>;
using TessivarEvents = p2p::EventChannel<LoopInput>;

// The sink through which the connection manager reports.
p2p::EventSink<p2p::SwarmEvent> swarm_sink(const TessivarEvents& events);

// The identify protocol version of a shard node: "tessivar/<cluster>/<shard id>".
std::string identify_protocol_version(std::string_view cluster, std::uint32_t shard_id);

// The connection manager's settings: connections stay open for a day unused.
p2p::SwarmConfig shard_swarm_config();

// Builds the behaviours on `swarm`, in field order, each reporting to `events`.
ShardBehaviour create_shard_behaviour(p2p::Swarm& swarm, const TessivarEvents& events, std::string_view cluster,
                                      std::uint32_t shard_id);

}  // namespace tessivar
