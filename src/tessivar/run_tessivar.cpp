/*
 * Runs the node's start-up in a fixed order. It checks the shard layout, creates an Ed25519
 * identity, then builds the shared state and registers the node's own shard under the write lock.
 * Next come the QUIC transport, the swarm with its behaviours, listening, and dialing each
 * bootstrap address. Only then are a NodeContext and a LoopState handed to the event loop. Each
 * failing step returns a MainError carrying its text. main_body maps an error with empty text to
 * status 1 without reporting anything more.
 */
#include "tessivar/run_tessivar.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "console/console_line.h"
#include "p2p/identity/keypair.h"
#include "p2p/encoding/debug_text.h"
#include "node/quic_transport.h"
#include "node/bootstrap_list.h"
#include "tessivar/event_loop.h"
#include "tessivar/startup_lines.h"

namespace tessivar {
namespace {

using corvane::print_line;

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(line);
}

corvane::MainError text_error(std::string_view text) { return corvane::MainError::from_text(text); }

// Links followed; 0 when the size cannot be read.
std::uint64_t size_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Registers the node's own shard file, if it is there, before the network.
void load_own_shard(ShardNodeState& state, std::uint32_t shard_id) {
  // On success load_shard_file yields the shard's path, which also sizes the loaded line.
  // Otherwise it yields an error, and the announced shard_loaded capability is set to match either
  // way.
  auto loaded = state.load_shard_file(shard_id);
  if (loaded) {
    print_lines(shard_loaded_lines(shard_id, *loaded, size_on_disk(*loaded)));
    state.announcement.capabilities.shard_loaded = true;
    return;
  }
  // The missing-shard line names the path expected for this id, for example
  // shards_dir/shard-2.gguf for shard 2.
  print_lines(shard_missing_lines(shard_id, loaded.error(), state.shards_dir / fmt::format("shard-{}.gguf", shard_id)));
  state.announcement.capabilities.shard_loaded = false;
}

}  // namespace

asio::awaitable<corvane::MainError> run_tessivar(Args args) {
  // The MainError returned here is empty because the message is already printed; main_body then
  // returns 1 with no further output.
  if (!args.shard_id) {
    corvane::print_error_line("Error: --shard-id or LLAMA_SHARD_ID environment variable required");
    co_return corvane::MainError{};
  }
  const std::uint32_t shard_id = *args.shard_id;
  // A count of 0 shards gives no layer split; nothing sensible can start.
  const auto layers = corvane::layer_range(shard_id, args.total_shards, args.total_layers);
  // The layout is checked before the banner, so a bad layout prints nothing but the error.
  if (!layers) co_return text_error(fmt::format("Invalid shard layout: {}", layers.error()));

  print_lines(banner_lines(args.cluster, shard_id, args.total_shards, args.model_name, *layers, args.bootstrap));

  // A new key pair is generated on every start, so the peer ID differs from run to run.
  const auto keys = p2p::Keypair::generate_ed25519();
  const p2p::PeerId peer_id = keys.peer_id();
  print_line(fmt::format("Peer ID: {}", peer_id));

  const auto executor = co_await asio::this_coro::executor;
  auto created = ShardNodeState::create(peer_id, shard_id, args.total_shards, args.total_layers, args.model_name,
                                        args.cluster, args.shards_dir);
  if (!created) co_return text_error(fmt::format("Invalid shard layout: {}", created.error()));
  auto state = share_node_state(std::move(*created));
  {
    // The write lock is held only for this block and is released before the network is built.
    auto locked = co_await state->write();
    load_own_shard(*locked, shard_id);
  }

  auto transport = corvane::create_quic_transport(executor, keys);
  if (!transport) co_return text_error(fmt::format("Failed to create QUIC transport: {}", transport.error()));

  auto bootstrap = corvane::parse_bootstrap_list(args.bootstrap);
  if (!bootstrap) co_return corvane::MainError{bootstrap.error()};

  TessivarEvents events(executor);
  // The swarm reports into the same event channel as the behaviours; the behaviours are created
  // after it because each one registers on it.
  p2p::Swarm swarm(executor, keys, std::move(*transport), shard_swarm_config(), swarm_sink(events));
  ShardBehaviour behaviour = create_shard_behaviour(swarm, events, args.cluster, shard_id);

  const auto listen_text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", args.port);
  auto listen_address = p2p::Multiaddr::parse(listen_text);
  if (!listen_address) co_return corvane::MainError{listen_address.error()};
  auto listening = swarm.listen_on(*listen_address);
  if (!listening) co_return corvane::MainError{p2p::debug_text(listening.error())};

  print_line("");
  print_line("\U0001f517 Connecting to bootstrap node...");
  // A failure to dial any one bootstrap address ends start-up.
  for (const auto& address : *bootstrap) {
    auto dialed = swarm.dial(address);
    if (!dialed) co_return corvane::MainError{p2p::debug_text(dialed.error())};
  }

  NodeContext ctx{
      .swarm = swarm,
      .behaviour = behaviour,
      .state = state,
      .cluster = args.cluster,
      .peer_id = peer_id,
      .shard_id = shard_id,
      .total_shards = args.total_shards,
      .total_layers = args.total_layers,
      .refresh_interval = args.refresh_interval,
      .layers = *layers,
      .send_torrent = torrent_sender(behaviour),
  };
  LoopState loop;
  // The first refresh is due refresh_interval seconds from now, bounded by deadline_after.
  loop.next_refresh_at = deadline_after(LoopClock::now(), args.refresh_interval);

  print_line("");
  print_line("\u2705 Tessivar started! Waiting for connections...");
  print_line("");
  // The loop returning is reported like a failure with nothing to print, which gives status 1.
  co_await run_event_loop(ctx, events, loop);
  co_return corvane::MainError{};
}

asio::awaitable<int> main_body(int argc, const char* const* argv) {
  const Args args = Args::parse(argc, argv);
  const corvane::MainError error = co_await run_tessivar(args);
  // Empty debug text means nothing is left to report, as with a missing shard id, so the status is
  // 1 without calling report_main_error.
  if (error.debug_text.empty()) co_return 1;
  co_return corvane::report_main_error(error);
}

}  // namespace tessivar
