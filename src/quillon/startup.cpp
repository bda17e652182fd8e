// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "quillon/startup.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "console/console_line.h"
#include "node/node_identity.h"
#include "node/program_node.h"
#include "node/program_parts.h"
#include "quillon/behaviour.h"
#include "quillon/event_loop.h"
#include "quillon/os_error.h"
#include "node/bootstrap_list.h"

namespace quillon {
namespace {

using Node = corvane::ProgramNode<QuillonEvent, Behaviour>;

// Takes the lock just for this read, because the event loop and the listing task share the table
// through SharedTable.
std::size_t file_count(SharedTable& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.table.size();
}

}  // namespace

// The table is built before the identity, so a share directory that cannot be created ends
// start-up before any network state exists.
asio::awaitable<corvane::MainError> run_quillon(Args args) {
  corvane::print_line("=== Quillon File Server ===");
  corvane::print_line("");
  corvane::print_line(fmt::format("Share Directory: {}", args.share_dir));
  corvane::print_line(fmt::format("Bootstrap: {}", args.bootstrap));
  corvane::print_line("");

  auto created = Quillon::create(args.share_dir);
  // The error code is turned into its Os { code, kind, message } debug text.
  if (!created) co_return corvane::MainError{os_error_debug_text(created.error())};
  // The pointer is shared so that the event loop and the detached listing task can both hold the
  // table. It then lives as long as the last of them.
  auto table = std::make_shared<SharedTable>(std::move(*created));

  auto executor = co_await asio::this_coro::executor;
  auto identity = corvane::start_node_identity(executor, "Peer ID: ");
  if (!identity) co_return identity.error();
  Node node(executor, identity->keys, std::move(identity->transport), corvane::program_swarm_config());
  // Only Kademlia is set here, and build_other_parts adds the remaining parts below.
  node.behaviour.kademlia = build_kademlia(node.swarm, node.events);

  auto bootstrap = corvane::parse_bootstrap_list(args.bootstrap);
  // A malformed bootstrap list ends start-up before anything listens or dials.
  if (!bootstrap) co_return corvane::MainError::from_text(bootstrap.error());

  build_other_parts(node.behaviour, node.swarm, node.events);

  // Listens over QUIC on every IPv4 interface at the given port.
  auto listen_address = p2p::Multiaddr::parse(fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", args.port));
  if (!listen_address) co_return corvane::MainError::from_text(listen_address.error());
  if (auto listening = node.swarm.listen_on(*listen_address); !listening) {
    co_return corvane::MainError{p2p::debug_text(listening.error())};
  }

  // Dials go out in list order, and the first failed dial ends start-up. An empty list dials
  // nothing.
  for (const auto& address : *bootstrap) {
    if (auto dialed = node.swarm.dial(address); !dialed) co_return corvane::MainError{p2p::debug_text(dialed.error())};
  }

  EventLoop loop(node.swarm, node.behaviour, table);

  corvane::print_line("✅ Quillon started!");
  corvane::print_line(fmt::format("   Share directory: {}", args.share_dir));
  // The count is read under the lock, because the loop built above already shares the table.
  corvane::print_line(fmt::format("   Files available: {}", file_count(*table)));
  corvane::print_line("");

  // The task is detached, so start-up never waits for it or sees its result. It runs on the same
  // executor as the loop.
  asio::co_spawn(executor, listing_task(table, kListingDelay), asio::detached);

  co_await loop.run(node.events);
  // Control reaches this line only if loop.run returns, and that is reported as an error.
  co_return corvane::MainError::from_text("the event loop ended");
}

asio::awaitable<int> main_body(int argc, const char* const* argv) {
  auto args = Args::parse(argc, argv);
  // On a parse failure, the exit status from Args::parse is returned as it is.
  if (!args) co_return args.error();
  auto error = co_await run_quillon(std::move(*args));
  co_return corvane::report_main_error(error);
}

}  // namespace quillon
