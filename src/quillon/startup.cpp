// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "quillon/startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "console_line.h"
#include "debug_text.h"
#include "p2p/swarm/event_channel.h"
#include "p2p/swarm/swarm.h"
#include "quic_transport.h"
#include "quillon/behaviour.h"
#include "quillon/event_loop.h"
#include "quillon/os_error.h"

namespace quillon {
namespace {

// Each part's events enter the one channel under the part's own alternative.
template <std::size_t Index, class Event>
p2p::EventSink<Event> part_sink(const p2p::EventChannel<QuillonEvent>& channel) {
  return channel.sink<Event>(
      [](Event e) { return QuillonEvent(std::in_place_type<BehaviourEvent>, std::in_place_index<Index>, std::move(e)); });
}

Behaviour build_behaviour(p2p::Swarm& swarm, const p2p::EventChannel<QuillonEvent>& channel) {
  Behaviour behaviour;
  p2p::kad::KadConfig kad;
  kad.query_timeout = kKadQueryTimeout;
  behaviour.kademlia = p2p::kad::Kademlia::create(swarm, kad, part_sink<0, p2p::kad::KadEvent>(channel));
  return behaviour;
}

std::size_t file_count(SharedTable& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.table.size();
}

}  // namespace

asio::awaitable<StartupError> run_quillon(Args args) {
  auto executor = co_await asio::this_coro::executor;

  corvane::print_line("=== Quillon File Server ===");
  corvane::print_line("");
  corvane::print_line(fmt::format("Share Directory: {}", args.share_dir));
  corvane::print_line(fmt::format("Bootstrap: {}", args.bootstrap));
  corvane::print_line("");

  auto created = Quillon::create(args.share_dir);
  if (!created) co_return StartupError{os_error_debug_text(created.error())};
  auto table = std::make_shared<SharedTable>(std::move(*created));

  p2p::Keypair identity = p2p::Keypair::generate_ed25519();
  const p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(identity.public_key());
  corvane::print_line(fmt::format("Peer ID: {}", local_peer_id));
  corvane::print_line("");

  auto transport = corvane::create_quic_transport(executor, identity);
  if (!transport) {
    co_return StartupError{
        corvane::debug_quoted(fmt::format("Failed to create QUIC transport: {}", transport.error()))};
  }

  p2p::EventChannel<QuillonEvent> events(executor);
  p2p::SwarmConfig swarm_config;
  swarm_config.idle_connection_timeout = kIdleConnectionTimeout;
  // Declared before the behaviour, which holds references to it and so must
  // go first.
  p2p::Swarm swarm(executor, identity, std::move(*transport), swarm_config,
                   events.sink<p2p::SwarmEvent>([](p2p::SwarmEvent e) {
                     return QuillonEvent(std::in_place_type<p2p::SwarmEvent>, std::move(e));
                   }));
  Behaviour behaviour = build_behaviour(swarm, events);

  auto bootstrap = parse_bootstrap_list(args.bootstrap);
  if (!bootstrap) co_return StartupError{corvane::debug_quoted(bootstrap.error())};

  p2p::IdentifyConfig identify;
  identify.protocol_version = std::string(kIdentifyProtocolVersion);
  behaviour.identify = std::make_unique<p2p::Identify>(swarm, identify, part_sink<1, p2p::IdentifyEvent>(events));

  p2p::RequestResponseConfig torrent;
  torrent.request_timeout = kTorrentRequestTimeout;
  torrent.max_concurrent_streams = kTorrentMaxConcurrentStreams;
  std::vector<p2p::RequestResponseProtocol> protocols;
  protocols.push_back({std::string(tessivar::kTorrentProtocol), p2p::ProtocolSupport::Full});
  behaviour.torrent =
      std::make_unique<Torrent>(swarm, std::move(protocols), torrent, part_sink<2, TorrentEvent>(events));

  behaviour.relay =
      p2p::relay::RelayServer::create(swarm, p2p::relay::RelayConfig{}, part_sink<3, p2p::relay::RelayEvent>(events));

  const std::string listen_text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", args.port);
  auto listen_address = p2p::Multiaddr::parse(listen_text);
  if (!listen_address) co_return StartupError{corvane::debug_quoted(listen_address.error())};
  if (auto listening = swarm.listen_on(*listen_address); !listening) {
    co_return StartupError{p2p::debug_text(listening.error())};
  }

  for (const auto& address : *bootstrap) {
    if (auto dialed = swarm.dial(address); !dialed) co_return StartupError{p2p::debug_text(dialed.error())};
  }

  EventLoop loop(swarm, behaviour, table);

  corvane::print_line("✅ Quillon started!");
  corvane::print_line(fmt::format("   Share directory: {}", args.share_dir));
  corvane::print_line(fmt::format("   Files available: {}", file_count(*table)));
  corvane::print_line("");

  asio::co_spawn(executor, listing_task(table, kListingDelay), asio::detached);

  co_await loop.run(events);
  co_return StartupError{"the event loop ended"};
}

}  // namespace quillon
