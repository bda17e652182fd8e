// The real tessivar binary as a seeder, over real QUIC on loopback: the first
// metadata request for a shard of several gigabytes is hashed off the event
// loop, so commands sent meanwhile are answered before it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_time.h"
#include "codec/torrent_codec.h"
#include "messages/command_protocol.h"
#include "p2p/request_response/request_response.h"
#include "support/child_program.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "torrent/hash.h"
#include "unit/p2p_swarm/swarm_fixture.h"
#include "unit/torrent/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmtest::next_of;
using testsupport::ChildProgram;
using torrent_test::ScratchDir;

const fs::path kTessivar = CORVANE_TESSIVAR_EXE;
constexpr std::uint64_t kShardSize = std::uint64_t{4} << 30;

using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;

p2p::RequestResponseConfig patient() {
  p2p::RequestResponseConfig config;
  config.request_timeout = std::chrono::seconds(300);
  return config;
}

// A client of ours: commands over "/json-message/1.0", files over
// "/torrent/1.0".
struct Client {
  explicit Client(asio::any_io_executor ex)
      : node(ex),
        torrent_events(ex),
        torrent(node.swarm, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Outbound}}, patient(),
                torrent_events.sink<TorrentEvent>()) {}

  testsupport::QuicNode node;
  p2p::EventChannel<TorrentEvent> torrent_events;
  p2p::RequestResponse<torrent::TorrentCodec> torrent;
};

struct Outcome {
  std::optional<torrent::TorrentMetadata> metadata;
  bool first_exchange_answered = false;
  int commands_answered_meanwhile = 0;
  bool metadata_done = false;
  std::string out;
  std::string err;
};

// Whether GET_CAPABILITIES got a successful answer.
asio::awaitable<bool> capabilities(Client* client, p2p::PeerId node_id, p2p::Multiaddr address) {
  corvane::JsonMessage request;
  request.from = client->node.id().to_string();
  request.message = fmt::format(
      R"({{"command":"GET_CAPABILITIES","request_id":"c","from":"{}","to":null,"timestamp":{},"params":{{}}}})",
      request.from, corvane::unix_seconds_now());
  std::vector<p2p::Multiaddr> hints(1, address);
  const auto id = client->node.json.send_request(node_id, std::move(request), std::move(hints));
  for (;;) {
    auto event = co_await next_of<testsupport::JsonEvent>(client->node.json_events, 120s);
    if (!event) co_return false;
    if (auto* got = std::get_if<testsupport::JsonReceived>(&*event); got != nullptr && got->request_id == id) {
      auto parsed = corvane::parse_command_response(got->response.message);
      co_return parsed && parsed->status == corvane::ResponseStatus::Success;
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed != nullptr && failed->request_id == id) {
      co_return false;
    }
  }
}

// The metadata, or nothing when the exchange failed.
asio::awaitable<std::optional<torrent::TorrentMetadata>> metadata(Client* client, p2p::PeerId node_id,
                                                                  p2p::Multiaddr address, std::string info_hash,
                                                                  bool* done) {
  std::vector<p2p::Multiaddr> hints(1, address);
  const auto id =
      client->torrent.send_request(node_id, torrent::TorrentMessage::RequestMetadata{info_hash}, std::move(hints));
  std::optional<torrent::TorrentMetadata> out;
  for (;;) {
    auto event = co_await next_of<TorrentEvent>(client->torrent_events, 300s);
    if (!event) break;
    if (auto* got = std::get_if<p2p::ResponseReceived<torrent::TorrentMessage>>(&*event); got && got->request_id == id) {
      if (auto* m = got->response.get_if<torrent::TorrentMessage::Metadata>()) out = m->metadata;
      break;
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed && failed->request_id == id) break;
  }
  *done = true;
  co_return out;
}

// Commands one after another for as long as the metadata is awaited.
asio::awaitable<void> commands_meanwhile(Client* client, p2p::PeerId node_id, p2p::Multiaddr address,
                                         Outcome* outcome) {
  while (!outcome->metadata_done) {
    const bool answered = co_await capabilities(client, node_id, address);
    if (!answered) co_return;
    if (!outcome->metadata_done) ++outcome->commands_answered_meanwhile;
  }
}

asio::awaitable<void> ask_while_hashing(asio::any_io_executor ex, fs::path dir, std::string info_hash,
                                        Outcome* outcome) {
  using namespace asio::experimental::awaitable_operators;
  ChildProgram::Options options;
  options.args = {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "", "--shards-dir", dir.string(),
                  "--cluster", "seed"};
  options.unset = {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS", "LLAMA_MODEL_NAME", "LLAMA_SHARDS_DIR"};
  options.cwd = dir;
  auto node = std::make_unique<ChildProgram>(kTessivar, std::move(options));
  const std::string id_prefix = "Peer ID: ";
  const std::string listen_prefix = "[LISTEN] Listening on: ";
  const std::string loopback_prefix = listen_prefix + "/ip4/127.0.0.1/";
  auto id_line = co_await node->next_line_starting(id_prefix);
  auto listen_line = co_await node->next_line_starting(loopback_prefix);
  if (!id_line || !listen_line) co_return;
  const auto node_id = p2p::PeerId::parse(id_line->substr(id_prefix.size()));
  const auto address = p2p::Multiaddr::parse(listen_line->substr(listen_prefix.size()));
  if (!node_id || !address) co_return;

  Client client(ex);
  // Connected first, so that the metadata request goes out before the
  // first command.
  if (!co_await capabilities(&client, *node_id, *address)) co_return;
  auto first = co_await (metadata(&client, *node_id, *address, info_hash, &outcome->metadata_done) &&
                                    commands_meanwhile(&client, *node_id, *address, outcome));
  outcome->first_exchange_answered = first.has_value();
  outcome->metadata = std::move(first);
  if (!outcome->metadata) {
    // The node's own 10 s time-out may end the first exchange on a busy
    // machine; the hashing goes on and the next request finds it cached.
    bool done = false;
    outcome->metadata = co_await metadata(&client, *node_id, *address, info_hash, &done);
  }
  outcome->out = node->stdout_text();
  outcome->err = node->stderr_text();
  client.node.swarm.close();
}

TEST(TessivarSeeding, CommandsAreAnsweredWhileALargeShardIsHashed) {
  ScratchDir dir;
  const fs::path shard = dir.path() / "shard-0.gguf";
  { std::ofstream create(shard); }
  fs::resize_file(shard, kShardSize);  // sparse: no disk space taken
  const std::string info_hash = *torrent::info_hash("shard-0.gguf", kShardSize);
  Outcome outcome;
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return ask_while_hashing(ex, dir.path(), info_hash, &outcome); },
      std::chrono::seconds(600));

  ASSERT_TRUE(outcome.metadata.has_value()) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.metadata->file_size, kShardSize);
  ASSERT_EQ(outcome.metadata->pieces.size(), kShardSize / torrent::TORRENT_PIECE_SIZE);
  const std::string zeros = *torrent::piece_hash(std::vector<std::uint8_t>(torrent::TORRENT_PIECE_SIZE, 0));
  EXPECT_EQ(outcome.metadata->pieces.front(), zeros);
  EXPECT_EQ(outcome.metadata->pieces.back(), zeros);
  // While the node hashed, it went on answering: commands sent after the
  // metadata request came back before its answer. (A node that hashed on its
  // loop would answer at most one that overtook the request.)
  EXPECT_GE(outcome.commands_answered_meanwhile, 2) << "first exchange answered: " << outcome.first_exchange_answered;
}

}  // namespace
