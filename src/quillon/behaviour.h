#pragma once

// The file-seeding server's composed behaviour and its event type, parts in
// this order: kademlia, identify, torrent, relay. There is no ping.

#include <memory>
#include <variant>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/relay/relay_server.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/swarm_event.h"
#include "tessivar/torrent_codec.h"

namespace quillon {

using Torrent = p2p::RequestResponse<tessivar::TorrentCodec>;
using TorrentEvent = Torrent::Event;
using TorrentRequest = p2p::InboundRequest<tessivar::TorrentMessage, tessivar::TorrentMessage>;

struct Behaviour {
  std::shared_ptr<p2p::kad::Kademlia> kademlia;
  std::unique_ptr<p2p::Identify> identify;
  std::unique_ptr<Torrent> torrent;
  std::shared_ptr<p2p::relay::RelayServer> relay;
};

using BehaviourEvent = std::variant<p2p::kad::KadEvent, p2p::IdentifyEvent, TorrentEvent, p2p::relay::RelayEvent>;

// What the loop pulls: an event of the connection manager or of a part.
using QuillonEvent = std::variant<p2p::SwarmEvent, BehaviourEvent>;

}  // namespace quillon
