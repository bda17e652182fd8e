// The real tessivar binary fetches a shard file over real QUIC on loopback.
// A peer of ours in this process seeds the file with the node's own
// file-serving code and sends the node "LOAD_SHARD" for it; the node, which
// lacks the shard, downloads it from that peer, writes and registers it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "messages/command_protocol.h"
#include "p2p/request_response/request_response.h"
#include "support/child_program.h"
#include "command_client.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "tessivar/file_serving.h"
#include "tessivar/shard_node_state.h"
#include "codec/torrent_codec.h"
#include "torrent/hash.h"
#include "unit/p2p_swarm/swarm_fixture.h"
#include "unit/torrent/scratch_dir.h"
#include "base/unix_time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmtest::next_of;
using torrent::TorrentMessage;
using testsupport::ChildProgram;
using torrent_test::ScratchDir;

const fs::path kTessivar = CORVANE_TESSIVAR_EXE;

using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using TorrentInbound = p2p::InboundRequest<torrent::TorrentMessage, torrent::TorrentMessage>;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How the seeding peer answers "/torrent/1.0".
struct SourceMode {
  // The first answer for this piece has one byte flipped.
  std::optional<std::uint64_t> corrupt_piece_once;
  // Every request is dropped unanswered.
  bool silent = false;
};

// Like the programs, the peer keeps an idle connection for a day: the node
// must not depend on a later connection to start its download.
testsupport::QuicNodeConfig long_lived() {
  testsupport::QuicNodeConfig config;
  config.swarm.idle_connection_timeout = std::chrono::seconds(86'400);
  return config;
}

struct SeedingPeer {
  SeedingPeer(asio::any_io_executor ex, tessivar::ShardNodeState seeded, SourceMode how)
      : node(ex, long_lived()),
        torrent_events(ex),
        torrent(node.swarm, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Full}}, {},
                torrent_events.sink<TorrentEvent>()),
        files(std::move(seeded)),
        mode(how) {}

  testsupport::QuicNode node;
  p2p::EventChannel<TorrentEvent> torrent_events;
  p2p::RequestResponse<torrent::TorrentCodec> torrent;
  tessivar::ShardNodeState files;
  SourceMode mode;
  std::vector<torrent::TorrentMessage> asked;  // every request the node sent, in order
};

asio::awaitable<void> seed(SeedingPeer* peer) {
  bool corrupted = false;
  for (;;) {
    auto in = co_await next_of<TorrentInbound>(peer->torrent_events, std::chrono::hours(1));
    if (!in) co_return;
    peer->asked.push_back(in->request);
    if (peer->mode.silent) continue;  // the dropped channel resets the exchange
    auto answer = tessivar::answer_file_request(peer->files, in->request);
    if (!answer) continue;
    auto* piece = answer->get_if<torrent::TorrentMessage::PieceData>();
    if (piece != nullptr && !corrupted && peer->mode.corrupt_piece_once == piece->piece_index) {
      piece->data[0] ^= 0xff;
      corrupted = true;
    }
    (void)in->channel.send(std::move(*answer));
  }
}

// One command from the seeding peer and the node's answer.
asio::awaitable<std::optional<corvane::CommandResponse>> command(SeedingPeer* peer, p2p::PeerId node_id,
                                                                 p2p::Multiaddr address, std::string name,
                                                                 std::string params) {
  co_return co_await tessivar_test::send_command(&peer->node, node_id, address, std::move(name), std::move(params));
}

struct Outcome {
  std::optional<corvane::CommandResponse> load;
  bool download_complete = false;
  std::optional<corvane::CommandResponse> load_again;
  std::optional<corvane::CommandResponse> fragment;
  std::optional<corvane::CommandResponse> capabilities;
  std::vector<torrent::TorrentMessage> asked;
  std::string out;
  std::string err;
};

// The seeding peer's side of the conversation, while it answers requests.
// (Texts are named before the statements that suspend: g++ 12 mishandles
// temporaries made in such a statement.)
asio::awaitable<void> converse(ChildProgram* node, SeedingPeer* peer, p2p::PeerId node_id, p2p::Multiaddr address,
                               Outcome* outcome) {
  const std::string load = "LOAD_SHARD";
  const std::string shard_one = R"({"shard_id":1})";
  const std::string execute = "EXECUTE_TASK";
  const std::string fragment = R"({"task_type":"llama_fragment","input_data":"hi"})";
  const std::string capabilities = "GET_CAPABILITIES";
  const std::string none = "{}";
  const std::string list_asked = "[TORRENT] Requested file list from ";
  const std::string completed = "[TORRENT] \u2713\u2713\u2713 Download complete: ";

  outcome->load = co_await command(peer, node_id, address, load, shard_one);
  if (peer->mode.silent) {
    auto asked = co_await node->next_line_starting(list_asked);
    if (!asked) co_return;
  } else {
    auto complete = co_await node->next_line_starting(completed);
    outcome->download_complete = complete.has_value();
    if (!complete) co_return;
    outcome->load_again = co_await command(peer, node_id, address, load, shard_one);
    outcome->fragment = co_await command(peer, node_id, address, execute, fragment);
  }
  outcome->capabilities = co_await command(peer, node_id, address, capabilities, none);
}

asio::awaitable<void> load_from_seeder(asio::any_io_executor ex, fs::path seed_dir, fs::path node_dir,
                                       SourceMode mode, Outcome* outcome) {
  using namespace asio::experimental::awaitable_operators;
  ChildProgram::Options options;
  options.args = {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "", "--shards-dir", node_dir.string(),
                  "--cluster", "dl"};
  options.unset = {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS", "LLAMA_MODEL_NAME", "LLAMA_SHARDS_DIR"};
  options.cwd = node_dir;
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

  auto seeded = tessivar::ShardNodeState::create(p2p::Keypair::generate_ed25519().peer_id(), 0, 4, 32, "m", "dl",
                                                 seed_dir);
  if (!seeded) co_return;
  SeedingPeer peer(ex, std::move(*seeded), mode);
  peer.node.listen();
  co_await (converse(node.get(), &peer, *node_id, *address, outcome) || seed(&peer));
  outcome->asked = peer.asked;
  outcome->out = node->stdout_text();
  outcome->err = node->stderr_text();
  // Requests still queued are dropped while the runtime runs: a reply channel
  // must not outlive it.
  peer.node.swarm.close();
  asio::steady_timer settle(ex, 200ms);
  while (peer.torrent_events.try_next()) {
  }
  co_await settle.async_wait(asio::use_awaitable);
  while (peer.torrent_events.try_next()) {
  }
}

Outcome run_download(const fs::path& seed_dir, const fs::path& node_dir, SourceMode mode) {
  Outcome outcome;
  testing::internal::CaptureStdout();  // the seeding peer's own file scan
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return load_from_seeder(ex, seed_dir, node_dir, mode, &outcome); },
      std::chrono::seconds(180));
  testing::internal::GetCapturedStdout();
  return outcome;
}

std::size_t count_of(const std::vector<torrent::TorrentMessage>& asked, const torrent::TorrentMessage& message) {
  return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), message));
}

// A clean transfer, one whose first copy of a piece arrives corrupt and is
// asked for again, and one of more pieces than may be in flight with one
// peer at once (100), so that most of its requests wait their turn. Each
// file's last piece is short.
TEST(TessivarDownload, TheShardComesFromThePeerThatAskedForIt) {
  const struct {
    const char* name;
    SourceMode mode;
    std::uint64_t pieces;
  } cases[] = {{"clean", SourceMode{}, 6},
               {"one corrupt piece", SourceMode{2, false}, 6},
               {"more pieces than exchanges in flight", SourceMode{}, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir seed_dir, node_dir;
    const auto bytes = ScratchDir::pattern_bytes((c.pieces - 1) * 65'536 + 12'345);
    seed_dir.write("shard-1.gguf", bytes);
    const Outcome outcome = run_download(seed_dir.path(), node_dir.path(), c.mode);
    const fs::path target = node_dir.path() / "shard-1.gguf";

    ASSERT_TRUE(outcome.load.has_value()) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.load->status, corvane::ResponseStatus::Success);
    EXPECT_EQ(outcome.load->result->at("status"), "downloading");
    ASSERT_TRUE(outcome.download_complete) << outcome.out << outcome.err;
    EXPECT_EQ(read_bytes(target), bytes);
    EXPECT_NE(outcome.out.find(fmt::format("[TORRENT] \u2713\u2713\u2713 Download complete: {} \u2713\u2713\u2713\n",
                                           target.string())),
              std::string::npos);
    EXPECT_NE(outcome.out.find(fmt::format("[TORRENT] \u2713 Tensor file registered for shard 1: {}\n", target.string())),
              std::string::npos);

    // The file list gave the key; then the metadata and each piece once, the
    // corrupt one twice.
    const std::string key = *torrent::info_hash("shard-1.gguf", bytes.size());
    EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{})), 1u);
    EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{key})), 1u);
    for (std::uint64_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{key, i})),
                c.mode.corrupt_piece_once == i ? 2u : 1u)
          << "piece " << i;
    }
    if (c.mode.corrupt_piece_once) {
      EXPECT_NE(outcome.err.find("[TORRENT] \u2717 Piece 2 hash mismatch! Expected: "), std::string::npos);
      EXPECT_NE(outcome.err.find("[TORRENT]   Discarding corrupted piece, will re-request\n"), std::string::npos);
    }

    // Later commands find the shard registered.
    ASSERT_TRUE(outcome.load_again.has_value());
    EXPECT_EQ(outcome.load_again->result->at("status"), "already_loaded");
    EXPECT_EQ(outcome.load_again->result->at("path"), target.string());
    ASSERT_TRUE(outcome.fragment.has_value());
    EXPECT_EQ(outcome.fragment->status, corvane::ResponseStatus::Success) << outcome.fragment->error.value_or("");
    EXPECT_NE(outcome.fragment->result->at("output").get<std::string>().find("using " + target.string()),
              std::string::npos);
    EXPECT_TRUE(outcome.capabilities.has_value());
  }
}

// A source that answers nothing leaves the download waiting; the node goes
// on serving commands.
TEST(TessivarDownload, ASilentSourceLeavesTheNodeServing) {
  ScratchDir seed_dir, node_dir;
  seed_dir.write_size("shard-1.gguf", 100);
  const Outcome outcome = run_download(seed_dir.path(), node_dir.path(), SourceMode{std::nullopt, true});
  ASSERT_TRUE(outcome.load.has_value()) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.load->result->at("status"), "downloading");
  EXPECT_EQ(outcome.asked, std::vector<torrent::TorrentMessage>{torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{})});
  ASSERT_TRUE(outcome.capabilities.has_value()) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.capabilities->status, corvane::ResponseStatus::Success);
  EXPECT_FALSE(fs::exists(node_dir.path() / "shard-1.gguf"));
}

}  // namespace
