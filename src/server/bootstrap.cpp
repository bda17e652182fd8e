/*
 * Runs the bootstrap node. It prints its banner, builds its identity and node, listens on one QUIC
 * address, then pulls events forever. Each event is printed through event_lines. The listen
 * addresses in an identify report are fed to Kademlia, so that peers that connect here enter the
 * DHT's routing table. The line builders are pure functions that return lists of lines, kept apart
 * from printing.
 */
#include "server/bootstrap.h"

#include <fmt/format.h>

#include "console/console_line.h"
#include "node/node_identity.h"
#include "p2p/multiaddr/multiaddr.h"
#include "node/program_node.h"
#include "server/args.h"
#include "server/event_lines.h"

namespace server {
namespace {

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) corvane::print_line(line);
}

using Node = corvane::ProgramNode<ServerEvent, Behaviour>;

}  // namespace

std::string listen_address_text(std::string_view listen_addr, std::uint16_t port) {
  return fmt::format("/ip4/{}/udp/{}/quic-v1", listen_addr, port);
}

std::vector<std::string> banner_lines(std::string_view listen_addr, std::uint16_t port) {
  return {"=== Simple Kademlia Bootstrap Node ===", "", "Configuration:",
          fmt::format("  Listen Address: {}:{}", listen_addr, port), ""};
}

std::vector<std::string> started_lines(std::string_view listen_addr, std::uint16_t port) {
  return {"",
          "✅ Bootstrap node started! Waiting for connections...",
          "",
          "Clients can bootstrap to this node using:",
          "  --bootstrap " + listen_address_text(listen_addr, port),
          "",
          "Press Ctrl+C to stop the bootstrap node.",
          ""};
}

void handle_event(Behaviour& behaviour, const ServerEvent& event) {
  print_lines(event_lines(event));
  // Narrows the nested variants one step at a time. Any other event stops at a null pointer and
  // gets only its printed lines.
  const auto* part = std::get_if<BehaviourEvent>(&event);
  const auto* identify = part ? std::get_if<p2p::IdentifyEvent>(part) : nullptr;
  const auto* received = identify ? std::get_if<p2p::IdentifyReceived>(identify) : nullptr;
  // Only IdentifyReceived feeds the DHT, and every other identify event stops here.
  if (!received) return;
  // The DHT keeps only addresses it could dial; what it made of each is not
  // this node's concern.
  for (const auto& address : received->info.listen_addrs) (void)behaviour.kademlia->add_address(received->peer, address);
}

asio::awaitable<corvane::MainError> run_bootstrap(std::string listen_addr, std::uint16_t port) {
  print_lines(banner_lines(listen_addr, port));

  auto executor = co_await asio::this_coro::executor;
  auto identity = corvane::start_node_identity(executor, "Local peer id: ");
  if (!identity) co_return identity.error();
  Node node(executor, identity->keys, std::move(identity->transport), swarm_config());
  // The parts are built after the node so that they can register on its swarm and report to its
  // event channel.
  node.behaviour = build_behaviour(node.swarm, node.events);

  auto address = p2p::Multiaddr::parse(listen_address_text(listen_addr, port));
  // A malformed listen address ends start-up before "Starting server..." is printed.
  if (!address) co_return corvane::MainError::from_text(address.error());

  corvane::print_line("Starting server...");
  // If listening fails, start-up ends and the started lines are never printed, so they appear only
  // once listening has begun.
  if (auto listening = node.swarm.listen_on(*address); !listening) {
    co_return corvane::MainError{p2p::debug_text(listening.error())};
  }
  print_lines(started_lines(listen_addr, port));

  // Handles events one at a time, in arrival order, and never leaves this loop normally.
  for (;;) {
    auto event = co_await node.events.next();
    handle_event(node.behaviour, event);
  }
}

asio::awaitable<int> main_body(int argc, const char* const* argv) {
  auto args = Args::parse(argc, argv);
  if (!args) co_return args.error();
  // The listen address and port are copied out of the parsed arguments into the coroutine's
  // parameters.
  auto error = co_await run_bootstrap(args->listen_addr, args->port);
  co_return corvane::report_main_error(error);
}

}  // namespace server
