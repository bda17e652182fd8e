/*
 * Builds the node's behaviours on the swarm, together with the sinks that wrap each event into the
 * loop's single LoopInput queue. The index passed to behaviour_sink picks the ShardBehaviourEvent
 * alternative by position. The indices here therefore have to follow the variant's order: Kademlia
 * is 0, identify 1, ping 2, JSON 3, metrics 4, torrent 5 and relay 6. All three request-response
 * protocols share one inbound budget, and each allows 10 s and 100 concurrent streams.
 */
#include "tessivar/shard_behaviour.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessivar {
namespace {

using namespace std::chrono_literals;

template <std::size_t I, class T>
p2p::EventSink<T> behaviour_sink(const TessivarEvents& events) {
  return events.sink<T>([](T e) {
    return LoopInput(std::in_place_index<0>,
                     TessivarEvent(std::in_place_index<1>, ShardBehaviourEvent(std::in_place_index<I>, std::move(e))));
  });
}

// One protocol, both directions, 10 s per exchange, 100 exchanges at once,
// inbound requests held within the node's one budget.
template <class Behaviour, std::size_t I, class... Codec>
std::unique_ptr<Behaviour> request_response(p2p::Swarm& swarm, const TessivarEvents& events, std::string_view name,
                                            std::shared_ptr<p2p::InboundBudget> budget, Codec... codec) {
  std::vector<p2p::RequestResponseProtocol> protocols;
  protocols.push_back(p2p::RequestResponseProtocol{std::string(name), p2p::ProtocolSupport::Full});
  p2p::RequestResponseConfig config;
  config.request_timeout = 10s;
  config.max_concurrent_streams = 100;
  config.inbound_budget = std::move(budget);
  // The codec arguments are forwarded only when given; the torrent protocol is the only caller
  // here that passes one.
  return std::make_unique<Behaviour>(swarm, std::move(protocols), config,
                                     behaviour_sink<I, typename Behaviour::Event>(events), std::move(codec)...);
}

}  // namespace

p2p::EventSink<p2p::SwarmEvent> swarm_sink(const TessivarEvents& events) {
  return events.sink<p2p::SwarmEvent>([](p2p::SwarmEvent e) {
    // Swarm events take alternative 0 of TessivarEvent, beside the behaviour events at 1.
    return LoopInput(std::in_place_index<0>, TessivarEvent(std::in_place_index<0>, std::move(e)));
  });
}

std::string identify_protocol_version(std::string_view cluster, std::uint32_t shard_id) {
  return fmt::format("tessivar/{}/{}", cluster, shard_id);
}

p2p::SwarmConfig shard_swarm_config() {
  p2p::SwarmConfig config;
  // 86,400 seconds is one day of idleness before a connection is closed.
  config.idle_connection_timeout = std::chrono::seconds(86'400);
  return config;
}

ShardBehaviour create_shard_behaviour(p2p::Swarm& swarm, const TessivarEvents& events, std::string_view cluster,
                                      std::uint32_t shard_id) {
  ShardBehaviour b;

  p2p::kad::KadConfig kad;
  // A Kademlia query may run for up to 120 seconds before it times out.
  kad.query_timeout = 120s;
  b.kademlia = p2p::kad::Kademlia::create(swarm, kad, behaviour_sink<0, p2p::kad::KadEvent>(events));

  p2p::IdentifyConfig identify;
  identify.protocol_version = identify_protocol_version(cluster, shard_id);
  b.identify = std::make_unique<p2p::Identify>(swarm, identify, behaviour_sink<1, p2p::IdentifyEvent>(events));

  p2p::PingConfig ping;
  ping.timeout = 10s;
  // A ping is sent every 25 seconds and fails after 10 seconds without a reply.
  ping.interval = 25s;
  b.ping = std::make_unique<p2p::Ping>(swarm, ping, behaviour_sink<2, p2p::PingEvent>(events));

  // The budget is created once and shared, so inbound requests on any of the three protocols count
  // against the same limit.
  const auto budget = p2p::InboundBudget::create();
  b.request_response = request_response<JsonRequestResponse, 3>(swarm, events, kJsonMessageProtocol, budget);
  b.metrics = request_response<MetricsRequestResponse, 4>(swarm, events, kMetricsProtocol, budget);
  // The node downloads over this protocol: metadata answers are read compact.
  b.torrent = request_response<TorrentRequestResponse, 5>(swarm, events, torrent::kTorrentProtocol, budget,
                                                          torrent::TorrentCodec::for_downloads());

  // The relay server runs with its default configuration.
  b.relay = p2p::relay::RelayServer::create(swarm, p2p::relay::RelayConfig{},
                                            behaviour_sink<6, p2p::relay::RelayEvent>(events));
  return b;
}

}  // namespace tessivar
