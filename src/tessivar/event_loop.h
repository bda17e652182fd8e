#pragma once

// The shard node's one event loop. Each turn waits for the first of four
// things — the forced-announcement deadline (while armed), the next network
// event, the refresh deadline, the end of an inference run — handles it
// completely and waits again. When several are ready, the one looked at
// first is chosen at random each turn. Nothing a turn does waits long: an
// inference run goes on off the loop and its end comes back as a turn.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <random>

#include "tessivar/node_context.h"
#include "tessivar/shard_behaviour.h"

namespace tessivar {

enum class LoopBranch { Fallback, Event, Refresh, Inference };

struct LoopTurn {
  LoopBranch branch = LoopBranch::Event;
  std::optional<TessivarEvent> event;  // for LoopBranch::Event
};

// Waits until a branch is ready and returns it. `timer` is the loop's own,
// re-armed for the earliest deadline on every wait.
asio::awaitable<LoopTurn> loop_select(const TessivarEvents& events, asio::steady_timer& timer,
                                      const LoopState& loop, std::minstd_rand& rng);

// Sends the download handling's requests through the node's "/torrent/1.0"
// behaviour; the answers and failures come back as events, so the request
// ids are not kept.
SendTorrentRequest torrent_sender(ShardBehaviour& behaviour);

// Handles one event of the connection manager or of a behaviour.
asio::awaitable<void> handle_event(NodeContext& ctx, LoopState& loop, TessivarEvent event);

// Runs for the rest of the process's life.
asio::awaitable<void> run_event_loop(NodeContext& ctx, const TessivarEvents& events, LoopState& loop);

}  // namespace tessivar
