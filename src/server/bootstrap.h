#pragma once

// The bootstrap node: prints its banner, builds its identity, transport,
// behaviour and connection manager, listens on one QUIC address and prints
// a line or more for most events until the process is killed.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/runtime.h"
#include "server/behaviour.h"

namespace server {

// "/ip4/<listen_addr>/udp/<port>/quic-v1", the address listened on and the
// one clients are told to bootstrap to.
std::string listen_address_text(std::string_view listen_addr, std::uint16_t port);

// The lines before the identity is made, and those once listening started.
std::vector<std::string> banner_lines(std::string_view listen_addr, std::uint16_t port);
std::vector<std::string> started_lines(std::string_view listen_addr, std::uint16_t port);

// Prints the event's lines and, for an identify report, offers each listen
// address the peer gave to the DHT's routing table, in the order given.
void handle_event(Behaviour& behaviour, const ServerEvent& event);

// Returns only when start-up fails; otherwise runs until the process ends.
asio::awaitable<corvane::MainError> run_bootstrap(std::string listen_addr, std::uint16_t port);

// The asynchronous main body: parses the command line, then runs the node.
// Returns the process's exit status.
asio::awaitable<int> main_body(int argc, const char* const* argv);

}  // namespace server
