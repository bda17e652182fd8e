#pragma once

// The file-seeding server's composed behaviour and its event type, parts in
// this order: kademlia, identify, torrent, relay (there is no ping). Each part
// registers its handlers on the connection manager; their events reach the
// loop through one channel, wrapped in the part's variant of BehaviourEvent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/relay/relay_server.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm_event.h"
#include "codec/torrent_codec.h"

namespace quillon {

inline constexpr std::string_view kIdentifyProtocolVersion = "quillon/1.0";

using Torrent = p2p::RequestResponse<torrent::TorrentCodec>;
using TorrentEvent = Torrent::Event;
using TorrentRequest = p2p::InboundRequest<torrent::TorrentMessage, torrent::TorrentMessage>;

using BehaviourEvent = std::variant<p2p::kad::KadEvent, p2p::IdentifyEvent, TorrentEvent, p2p::relay::RelayEvent>;

// What the loop pulls: an event of the connection manager or of a part.
using QuillonEvent = std::variant<p2p::SwarmEvent, BehaviourEvent>;

struct Behaviour {
  std::shared_ptr<p2p::kad::Kademlia> kademlia;
  std::unique_ptr<p2p::Identify> identify;
  std::unique_ptr<Torrent> torrent;
  std::shared_ptr<p2p::relay::RelayServer> relay;
};

// The parts' settings beyond those every program shares (program_parts.h):
// the identify protocol version, and for "/torrent/1.0" (both directions) a
// 10 s request time-out with at most 100 concurrent streams.
p2p::IdentifyConfig identify_config();
p2p::RequestResponseConfig torrent_config();

// Builds the DHT part alone: start-up makes it before the bootstrap list is
// read, the other parts after.
std::shared_ptr<p2p::kad::Kademlia> build_kademlia(p2p::Host& host, const p2p::EventChannel<QuillonEvent>& events);
// Adds identify, torrent and relay on `host`, each reporting to `events`.
void build_other_parts(Behaviour& behaviour, p2p::Host& host, const p2p::EventChannel<QuillonEvent>& events);

}  // namespace quillon
