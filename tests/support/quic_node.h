#pragma once

// A whole node on a real QUIC transport on loopback: a swarm with identify,
// ping and the "/json-message/1.0" request-response protocol, each with its
// own event channel, as the programs compose them.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "codec/message_codec.h"
#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "node/quic_transport.h"

namespace testsupport {

inline constexpr std::string_view kJsonProtocol = "/json-message/1.0";

using JsonEvent = p2p::RequestResponseEvent<corvane::JsonCodec>;
using JsonInbound = p2p::InboundRequest<corvane::JsonMessage, corvane::JsonMessage>;
using JsonReceived = p2p::ResponseReceived<corvane::JsonMessage>;

struct QuicNodeConfig {
  p2p::SwarmConfig swarm;
  p2p::RequestResponseConfig json;
  // Outbound only: the node never answers "/json-message/1.0" and so
  // refuses it with "na".
  p2p::ProtocolSupport json_support = p2p::ProtocolSupport::Full;
  p2p::PingConfig ping;
  std::string protocol_version = "corvane-test/1.0";
};

inline std::unique_ptr<p2p::QuicTransport> quic_transport_for(asio::any_io_executor ex, const p2p::Keypair& keys) {
  auto t = corvane::create_quic_transport(ex, keys);
  if (t) return std::move(*t);
  ADD_FAILURE() << corvane::display(t.error());
  return p2p::make_quic_transport(ex, keys);
}

struct QuicNode {
  explicit QuicNode(asio::any_io_executor ex, QuicNodeConfig config = {})
      : keys(p2p::Keypair::generate_ed25519()),
        events(ex),
        id_events(ex),
        ping_events(ex),
        json_events(ex),
        swarm(ex, keys, quic_transport_for(ex, keys), config.swarm, events.sink<p2p::SwarmEvent>()),
        identify(swarm, p2p::IdentifyConfig{config.protocol_version, "corvane-test-agent/1.0", std::chrono::seconds(10)},
                 id_events.sink<p2p::IdentifyEvent>()),
        ping(swarm, config.ping, ping_events.sink<p2p::PingEvent>()),
        json(swarm, {{std::string(kJsonProtocol), config.json_support}}, config.json, json_events.sink<JsonEvent>()) {}

  // Listens on `ip` port 0; returns the address actually listened on.
  p2p::Multiaddr listen(std::string_view ip = "127.0.0.1") {
    const auto before = swarm.listen_addresses().size();
    auto r = swarm.listen_on(*p2p::Multiaddr::parse(fmt::format("/ip4/{}/udp/0/quic-v1", ip)));
    EXPECT_TRUE(r.has_value());
    auto addrs = swarm.listen_addresses();
    EXPECT_EQ(addrs.size(), before + 1);
    return addrs.empty() ? p2p::Multiaddr{} : addrs.back();
  }

  const p2p::PeerId& id() const { return keys.peer_id(); }

  p2p::Keypair keys;
  p2p::EventChannel<p2p::SwarmEvent> events;
  p2p::EventChannel<p2p::IdentifyEvent> id_events;
  p2p::EventChannel<p2p::PingEvent> ping_events;
  p2p::EventChannel<JsonEvent> json_events;
  p2p::Swarm swarm;
  p2p::Identify identify;
  p2p::Ping ping;
  p2p::RequestResponse<corvane::JsonCodec> json;
};

}  // namespace testsupport
