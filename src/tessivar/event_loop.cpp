#include "tessivar/event_loop.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/console_line.h"
#include "p2p/encoding/debug_text.h"
#include "console/protocol_logging.h"
#include "tessivar/announcements.h"
#include "tessivar/command_intake.h"
#include "tessivar/console_block.h"
#include "tessivar/file_serving.h"

namespace tessivar {
namespace {

using corvane::print_error_line;
using corvane::print_line;

void print_connection_established(const p2p::ConnectionEstablished& e) {
  print_line("");
  print_line(rule_line("CONNECT"));
  print_line("[CONNECT] \u2713 Connection established!");
  print_line(fmt::format("[CONNECT]   Peer ID: {}", e.peer));
  print_line(fmt::format("[CONNECT]   Direction: {}", p2p::to_string(e.endpoint.direction)));
  print_line(fmt::format("[CONNECT]   Endpoint: {}", p2p::debug_text(e.endpoint)));
  print_line(rule_line("CONNECT"));
  print_line("");
}

// Whichever peer connects first, dialed or dialing, serves as the bootstrap
// node; the next connection tries again if the bootstrap cannot start.
void start_dht_bootstrap(NodeContext& ctx, LoopState& loop, const p2p::ConnectionEstablished& e) {
  (void)ctx.behaviour.kademlia->add_address(e.peer, e.endpoint.address);
  auto started = ctx.behaviour.kademlia->bootstrap();
  if (!started) {
    print_error_line(fmt::format("[WARN] Bootstrap failed: {}", started.error()));
    return;
  }
  print_line(fmt::format("[DHT] \u2713 Started Kademlia bootstrap with bootstrap node {}", e.peer));
  loop.bootstrap_started = true;
  loop.fallback_announce_at = LoopClock::now() + kFallbackAnnounceDelay;
  print_line("[DHT] Fallback announcement scheduled in 15s if RoutingUpdated doesn't fire");
}

asio::awaitable<void> handle_new_listen_addr(NodeContext& ctx, const p2p::NewListenAddr& e) {
  print_line(fmt::format("[LISTEN] Listening on: {}", e.address));
  auto state = co_await ctx.state->write();
  state->update_listen_addr(e.address);
  ctx.swarm.add_external_address(e.address);
}

asio::awaitable<void> handle_swarm_event(NodeContext& ctx, LoopState& loop, p2p::SwarmEvent event) {
  if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    print_connection_established(*e);
    if (!loop.bootstrap_started) start_dht_bootstrap(ctx, loop, *e);
    co_await request_pending_metadata(ctx.state, e->peer, ctx.send_torrent);
  } else if (auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
    print_line(fmt::format("[DISCONNECT] \u2717 Peer disconnected: {} ({})", e->peer, p2p::debug_optional(e->cause)));
    corvane::log_connection_closed(e->peer.to_string(), "unknown", "P2P");
    if (e->num_established == 0) co_await note_peer_gone(ctx.state, e->peer);
  } else if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    print_error_line(
        fmt::format("[ERROR] Connection failed to {}: {}", p2p::debug_optional(e->peer), p2p::debug_text(e->error)));
  } else if (auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
    co_await handle_new_listen_addr(ctx, *e);
  }
}

asio::awaitable<void> handle_kad_event(NodeContext& ctx, LoopState& loop, p2p::kad::KadEvent event) {
  if (auto* e = std::get_if<p2p::kad::RoutingUpdated>(&event)) {
    print_line(fmt::format("[DHT] Routing updated: {}", e->peer));
    loop.fallback_announce_at.reset();
    co_await announce_shard(ctx, loop);
  } else if (auto* e = std::get_if<p2p::kad::PutRecordFinished>(&event)) {
    handle_put_result(*e);
  } else if (auto* e = std::get_if<p2p::kad::GetRecordFound>(&event)) {
    co_await handle_shard_record(ctx, e->record);
  }
}

// What a peer says of itself feeds the DHT's routing table: a peer that
// speaks Kademlia enters it with the listen addresses we could dial.
void handle_identify_event(NodeContext& ctx, const p2p::IdentifyEvent& event) {
  const auto* e = std::get_if<p2p::IdentifyReceived>(&event);
  if (e == nullptr) return;
  print_line(fmt::format("[IDENTIFY] {} running {}", e->peer, shown_peer_text(e->info.agent_version)));
  ctx.behaviour.kademlia->on_peer_identified(e->peer, e->info.protocols, e->info.listen_addrs);
}

using JsonInbound = p2p::InboundRequest<corvane::JsonMessage, corvane::JsonMessage>;
using TorrentInbound = p2p::InboundRequest<torrent::TorrentMessage, torrent::TorrentMessage>;
using TorrentReceived = p2p::ResponseReceived<torrent::TorrentMessage>;

struct CreatedDownload {
  std::string info_hash;
  p2p::PeerId source;
};

// The command handling's surroundings; downloads a command creates are
// noted in `created`.
CommandContext command_context(const NodeContext& ctx, std::vector<CreatedDownload>& created) {
  CommandContext context{ctx.state, ctx.peer_id.to_string(), corvane::InferenceConfig{},
                         corvane::Environment::of_process(), StartDownload{}, DownloadCreated{}};
  context.download_created = [&created](const std::string& info_hash, const p2p::PeerId& source) {
    created.push_back(CreatedDownload{info_hash, source});
  };
  return context;
}

// Every command a peer sends over "/json-message/1.0" arrives here. It is
// answered within this turn, except an inference task, which the queue runs
// off the loop when its turn comes.
asio::awaitable<void> handle_json_request(NodeContext& ctx, LoopState& loop, JsonInbound request) {
  std::vector<CreatedDownload> created;
  const CommandContext context = command_context(ctx, created);
  auto accepted = receive_command(context, std::move(request.peer), request.request, std::move(request.channel));
  if (!accepted) co_return;
  if (is_inference_task(accepted->command)) {
    co_await loop.inference.submit(context, inference_command(std::move(*accepted), request.request.message.size()));
    co_return;
  }
  co_await answer_command(context, *accepted);
  // The sender of "LOAD_SHARD" is in practice still connected (the command
  // came over that connection, which stays open for a day), so waiting for
  // its next connection would never start the download. With the command's
  // lock released, a connected source is asked at once.
  for (const auto& download : created) {
    if (!ctx.swarm.is_connected(download.source)) continue;
    co_await request_new_download(ctx.state, download.source, download.info_hash, ctx.send_torrent);
  }
}

// Requests from peers are answered from the seeded files; answers to the
// download's own requests, and their failures, go to the download handling.
asio::awaitable<void> handle_torrent_event(NodeContext& ctx, TorrentEvent event) {
  if (auto* e = std::get_if<TorrentInbound>(&event)) {
    co_await handle_file_request(ctx.state, std::move(e->request), std::move(e->channel));
  } else if (auto* e = std::get_if<TorrentReceived>(&event)) {
    co_await handle_torrent_response(ctx.state, std::move(e->peer), e->request_id, std::move(e->response),
                                     ctx.send_torrent);
  } else if (auto* e = std::get_if<p2p::OutboundRequestFailed>(&event)) {
    co_await handle_torrent_failure(ctx.state, std::move(e->peer), e->request_id, std::move(e->error),
                                    ctx.send_torrent);
  }
}

asio::awaitable<void> handle_behaviour_event(NodeContext& ctx, LoopState& loop, ShardBehaviourEvent event) {
  switch (event.index()) {
    case 0: co_await handle_kad_event(ctx, loop, std::move(std::get<0>(event))); break;
    case 1: handle_identify_event(ctx, std::get<1>(event)); break;
    case 3:
      if (auto* e = std::get_if<JsonInbound>(&std::get<3>(event))) {
        co_await handle_json_request(ctx, loop, std::move(*e));
      } else if (std::holds_alternative<p2p::InboundRequestFailed>(std::get<3>(event))) {
        // An exchange ended unanswered: if its task waits for its turn, the
        // requester is gone and the task need not wait any longer.
        loop.inference.drop_ended();
      }
      break;
    case 5: co_await handle_torrent_event(ctx, std::move(std::get<5>(event))); break;
    default:
      // Ping and relay events are not looked at; a "/metrics/1.0" request is
      // dropped with its reply channel, so the asker gets no answer.
      break;
  }
}

// Made outside the coroutine: GCC 12 mishandles braced temporaries in one.
LoopTurn turn_of(LoopBranch branch) { return LoopTurn{branch, std::nullopt}; }
LoopTurn event_turn(TessivarEvent event) { return LoopTurn{LoopBranch::Event, std::move(event)}; }

}  // namespace

SendTorrentRequest torrent_sender(ShardBehaviour& behaviour) {
  TorrentRequestResponse* torrent = behaviour.torrent.get();
  return [torrent](const p2p::PeerId& peer, torrent::TorrentMessage request) {
    return torrent->send_request(peer, std::move(request));
  };
}

LoopClock::time_point deadline_after(LoopClock::time_point now, std::uint64_t seconds) {
  // A century is as good as never and stays far from the clock's limit.
  constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  return now + std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

asio::awaitable<LoopTurn> loop_select(const TessivarEvents& events, asio::steady_timer& timer,
                                      const LoopState& loop, std::minstd_rand& rng) {
  constexpr int kBranches = 4;
  const auto first = static_cast<int>(rng() % kBranches);
  for (;;) {
    const auto now = LoopClock::now();
    // A tick taken while looking for an event may be the wake-up of a run
    // that ended after its branch was looked at: look again before sleeping.
    bool ticked = false;
    for (int k = 0; k < kBranches; ++k) {
      switch ((first + k) % kBranches) {
        case 0:
          if (loop.fallback_announce_at && now >= *loop.fallback_announce_at) co_return turn_of(LoopBranch::Fallback);
          break;
        case 1:
          while (auto input = events.try_next()) {
            if (auto* e = std::get_if<TessivarEvent>(&*input)) co_return event_turn(std::move(*e));
            ticked = true;
          }
          break;
        case 2:
          if (now >= loop.next_refresh_at) co_return turn_of(LoopBranch::Refresh);
          break;
        default:
          if (loop.inference.finished()) co_return turn_of(LoopBranch::Inference);
          break;
      }
    }
    if (ticked) continue;

    // Nothing ready: sleep until an event comes or the timer marks the
    // earliest deadline. Re-arming cancels the previous wait; a tick that was
    // already queued only makes the loop look again.
    auto deadline = loop.next_refresh_at;
    if (loop.fallback_announce_at) deadline = std::min(deadline, *loop.fallback_announce_at);
    timer.expires_at(deadline);
    timer.async_wait([sink = events.sink<DeadlineTick>()](const asio::error_code& ec) {
      if (!ec) sink(DeadlineTick{});
    });
    auto input = co_await events.next();
    if (auto* e = std::get_if<TessivarEvent>(&input)) co_return event_turn(std::move(*e));
  }
}

asio::awaitable<void> handle_event(NodeContext& ctx, LoopState& loop, TessivarEvent event) {
  if (auto* e = std::get_if<p2p::SwarmEvent>(&event)) {
    co_await handle_swarm_event(ctx, loop, std::move(*e));
  } else {
    co_await handle_behaviour_event(ctx, loop, std::move(std::get<ShardBehaviourEvent>(event)));
  }
}

asio::awaitable<void> run_event_loop(NodeContext& ctx, const TessivarEvents& events, LoopState& loop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::minstd_rand rng(std::random_device{}());
  // The end of a run, on the run's own thread, makes the loop look again.
  loop.inference.set_wake([sink = events.sink<DeadlineTick>()] { sink(DeadlineTick{}); });
  for (;;) {
    auto turn = co_await loop_select(events, timer, loop, rng);
    if (turn.branch == LoopBranch::Fallback) {
      co_await force_announcement(ctx, loop);
      loop.fallback_announce_at.reset();
    } else if (turn.branch == LoopBranch::Refresh) {
      co_await refresh_announcement(ctx, loop);
      loop.next_refresh_at = deadline_after(LoopClock::now(), ctx.refresh_interval);
    } else if (turn.branch == LoopBranch::Inference) {
      std::vector<CreatedDownload> created;
      const CommandContext context = command_context(ctx, created);
      co_await loop.inference.finish(context);
    } else {
      co_await handle_event(ctx, loop, std::move(*turn.event));
    }
  }
}

}  // namespace tessivar
