#pragma once

// What the tests of the real tessivar binary share: a scratch directory to
// run a node in, line matchers, starting a node on a clean environment and
// the bootstrap node program listening on a loopback port of its choice.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/unix_time.h"
#include "../torrent/scratch_dir.h"
#include "support/child_program.h"
#include "support/quic_node.h"
#include "unit/p2p_swarm/swarm_fixture.h"

namespace tessivar_test {

namespace fs = std::filesystem;
using testsupport::ChildProgram;

inline const fs::path kTessivar = CORVANE_TESSIVAR_EXE;

// The variables the node reads; a test sets what it needs on a clean slate.
inline const std::vector<std::string> kNodeEnv = {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS",
                                                  "LLAMA_MODEL_NAME", "LLAMA_SHARDS_DIR"};

using torrent_test::ScratchDir;

// A whole file's bytes (none when it cannot be read).
inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline auto equals(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line == text; };
}
inline auto starts_with(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line.starts_with(text); };
}

inline std::unique_ptr<ChildProgram> start_node(const ScratchDir& dir, std::vector<std::string> args,
                                                std::map<std::string, std::string> env = {}) {
  ChildProgram::Options options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.unset = kNodeEnv;
  options.cwd = dir.path();
  return std::make_unique<ChildProgram>(kTessivar, std::move(options));
}

// The loopback address the node listens on, from its "[LISTEN]" line.
inline std::string loopback_listen_address(ChildProgram& node) {
  const auto line = node.wait_stdout(starts_with("[LISTEN] Listening on: /ip4/127.0.0.1/"));
  if (!line) return {};
  return line->substr(std::string("[LISTEN] Listening on: ").size());
}

// Where a running node is reached: its peer id and loopback address, from
// its start-up lines.
struct NodeAddress {
  p2p::PeerId id;
  p2p::Multiaddr address;
};

inline std::optional<NodeAddress> node_address(ChildProgram& node) {
  const std::string id_prefix = "Peer ID: ";
  const auto id_line = node.wait_stdout(starts_with(id_prefix));
  if (!id_line) return std::nullopt;
  auto id = p2p::PeerId::parse(id_line->substr(id_prefix.size()));
  auto address = p2p::Multiaddr::parse(loopback_listen_address(node));
  if (!id || !address) return std::nullopt;
  return NodeAddress{std::move(*id), std::move(*address)};
}

// A shard node started by a test, with where it is reached.
struct RunningNode {
  std::unique_ptr<ChildProgram> program;
  p2p::PeerId id;
  p2p::Multiaddr address;
};

// The same as node_address, awaited: the caller's thread stays free for the
// peers of its own that share it.
inline asio::awaitable<std::optional<NodeAddress>> next_node_address(ChildProgram& node) {
  const std::string id_prefix = "Peer ID: ";
  const std::string listen_prefix = "[LISTEN] Listening on: ";
  const std::string loopback_prefix = listen_prefix + "/ip4/127.0.0.1/";
  auto id_line = co_await node.next_line_starting(id_prefix);
  auto listen_line = co_await node.next_line_starting(loopback_prefix);
  if (!id_line || !listen_line) co_return std::nullopt;
  auto id = p2p::PeerId::parse(id_line->substr(id_prefix.size()));
  auto address = p2p::Multiaddr::parse(listen_line->substr(listen_prefix.size()));
  if (!id || !address) co_return std::nullopt;
  co_return NodeAddress{std::move(*id), std::move(*address)};
}

// Shard 1 of 4 of `cluster`, seeding and downloading in `dir`, which is also
// its working directory, with no bootstrap node: the peers of the test reach
// it directly. Nothing once it has not printed its id and address.
inline asio::awaitable<std::optional<RunningNode>> start_shard_node(fs::path dir, std::string cluster) {
  ChildProgram::Options options;
  options.args = {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "", "--shards-dir", dir.string(),
                  "--cluster", cluster};
  options.unset = kNodeEnv;
  options.cwd = dir;
  auto program = std::make_unique<ChildProgram>(kTessivar, std::move(options));
  auto reach = co_await next_node_address(*program);
  if (!reach) co_return std::nullopt;
  co_return RunningNode{std::move(program), std::move(reach->id), std::move(reach->address)};
}

// The bootstrap node program on a loopback port; `address` is empty when it
// did not report listening.
struct BootstrapServer {
  BootstrapServer() : program(CORVANE_SERVER_EXE, std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"}) {
    const std::string listening = "[SERVER] Listening on ";
    if (const auto line = program.wait_stdout(starts_with(listening + "/ip4/127.0.0.1/udp/"))) {
      address = line->substr(listening.size());
    }
  }
  ChildProgram program;
  std::string address;
};

}  // namespace tessivar_test
