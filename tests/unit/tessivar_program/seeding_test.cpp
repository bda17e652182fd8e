// The real tessivar binary as a seeder, over real QUIC on loopback: the first
// metadata request for a shard of a gigabyte is hashed off the event loop,
// so commands sent meanwhile are answered before it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codec/torrent_codec.h"
#include "messages/command_protocol.h"
#include "p2p/request_response/request_response.h"
#include "support/command_client.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "torrent/hash.h"
#include "unit/p2p_swarm/swarm_fixture.h"
#include "unit/tessivar_program/program_fixture.h"
#include "unit/torrent/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmtest::next_of;
using torrent_test::ScratchDir;

// Far more to hash than two commands take to be answered, even on a fast
// machine with several hashing threads.
constexpr std::uint64_t kShardSize = std::uint64_t{1} << 30;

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
  int metadata_requests = 0;
  int commands_answered_meanwhile = 0;
  bool metadata_done = false;
  std::string out;
  std::string err;
};

// Whether GET_CAPABILITIES got a successful answer.
asio::awaitable<bool> capabilities(Client* client, p2p::PeerId node_id, p2p::Multiaddr address) {
  const std::string name = "GET_CAPABILITIES";
  const std::string none = "{}";
  auto answer = co_await testsupport::send_command(&client->node, std::move(node_id), std::move(address), name, none,
                                                   120s);
  co_return answer && answer->status == corvane::ResponseStatus::Success;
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
  auto node = co_await tessivar_test::start_shard_node(dir, "seed");
  if (!node) co_return;

  Client client(ex);
  // Connected first, so that the metadata request goes out before the
  // first command.
  if (!co_await capabilities(&client, node->id, node->address)) co_return;
  outcome->metadata_requests = 1;
  auto first = co_await (metadata(&client, node->id, node->address, info_hash, &outcome->metadata_done) &&
                         commands_meanwhile(&client, node->id, node->address, outcome));
  outcome->first_exchange_answered = first.has_value();
  outcome->metadata = std::move(first);
  // On a slow machine the node's own request time-out may end an exchange
  // before the hashing does. The hashing goes on; a request sent meanwhile
  // waits for the same hashing, and one sent after it finds it cached.
  while (!outcome->metadata && outcome->metadata_requests < 30) {
    ++outcome->metadata_requests;
    bool done = false;
    outcome->metadata = co_await metadata(&client, node->id, node->address, info_hash, &done);
  }
  outcome->out = node->program->stdout_text();
  outcome->err = node->program->stderr_text();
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
  EXPECT_GE(outcome.commands_answered_meanwhile, 2)
      << "first exchange answered: " << outcome.first_exchange_answered << ", metadata requests "
      << outcome.metadata_requests;
}

}  // namespace
