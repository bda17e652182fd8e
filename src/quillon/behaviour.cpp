/*
 * Builds the parts of the seeding server's behaviour, each with its own settings and an event
 * sink. Each sink is tagged with an index that must match that part's position in BehaviourEvent:
 * 0 for kademlia, 1 for identify, 2 for torrent and 3 for relay. A wrong index would wrap a part's
 * events in another part's alternative.
 */
#include "quillon/behaviour.h"

#include "node/program_parts.h"

namespace quillon {

using namespace std::chrono_literals;

p2p::IdentifyConfig identify_config() {
  p2p::IdentifyConfig config;
  config.protocol_version = std::string(kIdentifyProtocolVersion);
  return config;
}

p2p::RequestResponseConfig torrent_config() {
  p2p::RequestResponseConfig config;
  config.request_timeout = 10s;
  config.max_concurrent_streams = 100;
  return config;
}

std::shared_ptr<p2p::kad::Kademlia> build_kademlia(p2p::Host& host, const p2p::EventChannel<QuillonEvent>& events) {
  // Index 0 is KadEvent's position in BehaviourEvent.
  return p2p::kad::Kademlia::create(host, corvane::program_kademlia_config(),
                                    corvane::part_sink<BehaviourEvent, 0>(events));
}

void build_other_parts(Behaviour& behaviour, p2p::Host& host, const p2p::EventChannel<QuillonEvent>& events) {
  behaviour.identify =
      std::make_unique<p2p::Identify>(host, identify_config(), corvane::part_sink<BehaviourEvent, 1>(events));
  std::vector<p2p::RequestResponseProtocol> protocols;
  // Full support registers the torrent protocol for both inbound and outbound requests.
  protocols.push_back({std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Full});
  behaviour.torrent = std::make_unique<Torrent>(host, std::move(protocols), torrent_config(),
                                                corvane::part_sink<BehaviourEvent, 2>(events));
  behaviour.relay =
      p2p::relay::RelayServer::create(host, p2p::relay::RelayConfig{}, corvane::part_sink<BehaviourEvent, 3>(events));
}

}  // namespace quillon
