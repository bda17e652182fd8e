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
#include "support/command_client.h"
#include "support/pattern_file.h"
#include "support/peak_rss.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "tessivar/file_serving.h"
#include "tessivar/shard_node_state.h"
#include "codec/torrent_codec.h"
#include "torrent/hash.h"
#include "unit/p2p_swarm/swarm_fixture.h"
#include "unit/tessivar_program/program_fixture.h"
#include "unit/torrent/scratch_dir.h"
#include "base/unix_time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmtest::next_of;
using torrent::TorrentMessage;
using testsupport::ChildProgram;
using torrent_test::ScratchDir;
using tessivar_test::read_bytes;
using tessivar_test::RunningNode;

using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using TorrentInbound = p2p::InboundRequest<torrent::TorrentMessage, torrent::TorrentMessage>;

// How the seeding peer answers "/torrent/1.0".
struct SourceMode {
  // The first answer for this piece has one byte flipped.
  std::optional<std::uint64_t> corrupt_piece_once;
  // Every request is dropped unanswered, which resets its exchange.
  bool reset = false;
  // Only this many pieces are answered; later requests are held unanswered,
  // their exchanges open: with 0, a source that lists the file and gives its
  // metadata, then stays silent.
  std::optional<std::uint64_t> pieces_answered;
};

// Whether the source hands over the whole file.
bool completes(const SourceMode& mode) { return !mode.reset && !mode.pieces_answered; }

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
  std::vector<TorrentInbound> held;            // requests left unanswered, their exchanges open
  std::size_t unanswered = 0;                  // requests reset or held
};

asio::awaitable<void> seed(SeedingPeer* peer) {
  bool corrupted = false;
  std::uint64_t pieces = 0;
  for (;;) {
    auto in = co_await next_of<TorrentInbound>(peer->torrent_events, std::chrono::hours(1));
    if (!in) co_return;
    peer->asked.push_back(in->request);
    if (peer->mode.reset) {
      ++peer->unanswered;
      continue;  // the dropped channel resets the exchange
    }
    if (in->request.get_if<torrent::TorrentMessage::RequestPiece>() != nullptr && peer->mode.pieces_answered &&
        pieces++ >= *peer->mode.pieces_answered) {
      peer->held.push_back(std::move(*in));
      ++peer->unanswered;
      continue;
    }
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
  co_return co_await testsupport::send_command(&peer->node, node_id, address, std::move(name), std::move(params));
}

struct Outcome {
  std::optional<corvane::CommandResponse> load;
  bool download_complete = false;
  std::optional<corvane::CommandResponse> load_again;
  std::optional<corvane::CommandResponse> fragment;
  std::optional<corvane::CommandResponse> capabilities;
  bool left_unanswered = false;        // the source took a request it never answers
  bool final_file_meanwhile = false;   // the shard stood under its final name meanwhile
  std::vector<torrent::TorrentMessage> asked;
  std::string out;
  std::string err;
};

// Waits until the source has taken a request it leaves unanswered.
asio::awaitable<bool> source_left_one_unanswered(SeedingPeer* peer) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000 && peer->unanswered == 0; ++i) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return peer->unanswered > 0;
}

// The seeding peer's side of the conversation, while it answers requests.
// (Texts are named before the statements that suspend: g++ 12 mishandles
// temporaries made in such a statement.)
asio::awaitable<void> converse(ChildProgram* node, SeedingPeer* peer, p2p::PeerId node_id, p2p::Multiaddr address,
                               fs::path target, Outcome* outcome) {
  const std::string load = "LOAD_SHARD";
  const std::string shard_one = R"({"shard_id":1})";
  const std::string execute = "EXECUTE_TASK";
  const std::string fragment = R"({"task_type":"llama_fragment","input_data":"hi"})";
  const std::string capabilities = "GET_CAPABILITIES";
  const std::string none = "{}";
  const std::string completed = "[TORRENT] \u2713\u2713\u2713 Download complete: ";

  outcome->load = co_await command(peer, node_id, address, load, shard_one);
  if (!completes(peer->mode)) {
    // Commands while the download waits on the source, whatever the node
    // makes of that later.
    outcome->left_unanswered = co_await source_left_one_unanswered(peer);
    if (!outcome->left_unanswered) co_return;
    outcome->capabilities = co_await command(peer, node_id, address, capabilities, none);
    outcome->final_file_meanwhile = fs::exists(target);
    co_return;
  }
  auto complete = co_await node->next_line_starting(completed);
  outcome->download_complete = complete.has_value();
  if (!complete) co_return;
  outcome->load_again = co_await command(peer, node_id, address, load, shard_one);
  outcome->fragment = co_await command(peer, node_id, address, execute, fragment);
  outcome->capabilities = co_await command(peer, node_id, address, capabilities, none);
}

asio::awaitable<std::optional<RunningNode>> start_download_node(fs::path node_dir) {
  return tessivar_test::start_shard_node(std::move(node_dir), "dl");
}

std::unique_ptr<SeedingPeer> seeding_peer(asio::any_io_executor ex, const fs::path& seed_dir, SourceMode mode) {
  auto seeded = tessivar::ShardNodeState::create(p2p::Keypair::generate_ed25519().peer_id(), 0, 4, 32, "m", "dl",
                                                 seed_dir);
  if (!seeded) return nullptr;
  auto peer = std::make_unique<SeedingPeer>(ex, std::move(*seeded), mode);
  peer->node.listen();
  return peer;
}

// Drops what a peer still has queued while the runtime runs: a reply channel
// must not outlive it.
asio::awaitable<void> close_peer(asio::any_io_executor ex, SeedingPeer* peer) {
  peer->held.clear();
  peer->node.swarm.close();
  asio::steady_timer settle(ex, 200ms);
  while (peer->torrent_events.try_next()) {
  }
  co_await settle.async_wait(asio::use_awaitable);
  while (peer->torrent_events.try_next()) {
  }
}

asio::awaitable<void> load_from_seeder(asio::any_io_executor ex, fs::path seed_dir, fs::path node_dir,
                                       SourceMode mode, Outcome* outcome) {
  using namespace asio::experimental::awaitable_operators;
  auto node = co_await start_download_node(node_dir);
  if (!node) co_return;
  auto peer = seeding_peer(ex, seed_dir, mode);
  if (!peer) co_return;
  co_await (converse(node->program.get(), peer.get(), node->id, node->address, node_dir / "shard-1.gguf", outcome) ||
            seed(peer.get()));
  outcome->asked = peer->asked;
  co_await close_peer(ex, peer.get());
  // The lines on standard error (a piece asked for again, a corrupt one)
  // were written long before, but may not have been read yet: all of them
  // are once the node has ended.
  EXPECT_TRUE(node->program->stop());
  outcome->out = node->program->stdout_text();
  outcome->err = node->program->stderr_text();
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

// How often the node said it gave up on a request for piece `index` and
// asked again (its request time-out, which a slowed-down machine reaches).
std::size_t retries_logged(const std::string& err, std::uint64_t index) {
  const std::string line = fmt::format("[TORRENT] \u26a0\ufe0f  Piece {} of ", index);
  std::size_t n = 0;
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) ++n;
  return n;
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
               {"one corrupt piece", SourceMode{2, false, std::nullopt}, 6},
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
    // corrupt one twice, and one more time for each request the node logged
    // as timed out.
    const std::string key = *torrent::info_hash("shard-1.gguf", bytes.size());
    EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{})), 1u);
    EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{key})), 1u);
    for (std::uint64_t i = 0; i < c.pieces; ++i) {
      EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::RequestPiece{key, i})),
                (c.mode.corrupt_piece_once == i ? 2u : 1u) + retries_logged(outcome.err, i))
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

// A source that lists the file and gives its metadata, then leaves every
// piece request unanswered, and one that resets every request: while the
// node's download waits on it, the node goes on answering commands, and
// nothing stands under the shard's final name. (What the download ends as
// later is the downloader's own matter.)
TEST(TessivarDownload, ASilentOrResettingSourceLeavesTheNodeServing) {
  const struct {
    const char* name;
    SourceMode mode;
  } cases[] = {{"silent once pieces are asked for", SourceMode{std::nullopt, false, 0}},
               {"every request reset", SourceMode{std::nullopt, true, std::nullopt}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir seed_dir, node_dir;
    const auto bytes = ScratchDir::pattern_bytes(5 * 65'536 + 100);
    seed_dir.write("shard-1.gguf", bytes);
    const Outcome outcome = run_download(seed_dir.path(), node_dir.path(), c.mode);
    ASSERT_TRUE(outcome.load.has_value()) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.load->result->at("status"), "downloading");
    ASSERT_TRUE(outcome.left_unanswered) << outcome.out << outcome.err;
    ASSERT_FALSE(outcome.asked.empty());
    EXPECT_EQ(outcome.asked.front(), torrent::TorrentMessage(torrent::TorrentMessage::ListFiles{}));
    if (!c.mode.reset) {
      const std::string key = *torrent::info_hash("shard-1.gguf", bytes.size());
      EXPECT_EQ(count_of(outcome.asked, torrent::TorrentMessage(torrent::TorrentMessage::RequestMetadata{key})), 1u);
      EXPECT_TRUE(std::any_of(outcome.asked.begin(), outcome.asked.end(), [](const torrent::TorrentMessage& m) {
        return m.get_if<torrent::TorrentMessage::RequestPiece>() != nullptr;
      })) << "the node knew the file and asked for its pieces";
    }
    ASSERT_TRUE(outcome.capabilities.has_value()) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.capabilities->status, corvane::ResponseStatus::Success);
    EXPECT_FALSE(outcome.final_file_meanwhile);
    EXPECT_FALSE(fs::exists(node_dir.path() / "shard-1.gguf"));
  }
}

// Waits for a line of the node's standard output or standard error that
// contains `text`, while `peer` serves.
asio::awaitable<bool> wait_for(ChildProgram* node, SeedingPeer* peer, std::string text, bool on_stderr = false) {
  using namespace asio::experimental::awaitable_operators;
  auto look = [node, text, on_stderr]() -> asio::awaitable<bool> {
    const auto match = [text](const std::string& line) { return line.find(text) != std::string::npos; };
    for (int i = 0; i < 1200; ++i) {
      const auto lines = on_stderr ? node->stderr_lines() : node->stdout_lines();
      if (std::any_of(lines.begin(), lines.end(), match)) co_return true;
      asio::steady_timer tick(co_await asio::this_coro::executor, 100ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  auto result = co_await (look() || seed(peer));
  co_return result.index() == 0 && std::get<0>(result);
}

struct Recovery {
  bool partial_seen = false;     // the first source served part of the file
  bool final_name_early = true;  // a file stood under the final name before the end
  std::optional<corvane::CommandResponse> first_load;
  std::optional<corvane::CommandResponse> second_load;
  bool complete = false;
  std::string out;
  std::string err;
};

const std::string kLoadShard = "LOAD_SHARD";
const std::string kShardOne = R"({"shard_id":1})";

// The first source answers 40 pieces, holds the rest unanswered, then goes
// away; a second peer's "LOAD_SHARD" takes the download over under the same
// key and completes it.
asio::awaitable<void> lose_the_source(asio::any_io_executor ex, fs::path seed_dir, fs::path node_dir, Recovery* r) {
  using namespace asio::experimental::awaitable_operators;
  auto node = co_await start_download_node(node_dir);
  if (!node) co_return;
  auto first = seeding_peer(ex, seed_dir, SourceMode{std::nullopt, false, 40});
  auto second = seeding_peer(ex, seed_dir, SourceMode{});
  if (!first || !second) co_return;
  auto loaded = co_await (command(first.get(), node->id, node->address, kLoadShard, kShardOne) || seed(first.get()));
  if (loaded.index() == 0) r->first_load = std::get<0>(loaded);
  r->partial_seen = co_await wait_for(node->program.get(), first.get(), "- Piece 30/150");
  r->final_name_early = fs::exists(node_dir / "shard-1.gguf");
  co_await close_peer(ex, first.get());
  const bool gone = co_await wait_for(node->program.get(), second.get(), "[TORRENT] \u26a0\ufe0f  Source of shard-1.gguf disconnected", true);
  r->final_name_early = r->final_name_early || fs::exists(node_dir / "shard-1.gguf");
  if (gone) {
    auto again = co_await (command(second.get(), node->id, node->address, kLoadShard, kShardOne) || seed(second.get()));
    if (again.index() == 0) r->second_load = std::get<0>(again);
    r->complete = co_await wait_for(node->program.get(), second.get(), "[TORRENT] \u2713\u2713\u2713 Download complete: ");
  }
  r->out = node->program->stdout_text();
  r->err = node->program->stderr_text();
  co_await close_peer(ex, second.get());
}

// Runs one recovery scenario: a 150-piece shard seeded by the test's peers,
// downloaded by a node in `node_dir`; returns what the scenario recorded.
template <class Scenario>
Recovery run_recovery(Scenario scenario, const ScratchDir& node_dir, const std::vector<std::uint8_t>& bytes) {
  ScratchDir seed_dir;
  seed_dir.write("shard-1.gguf", bytes);
  Recovery r;
  testing::internal::CaptureStdout();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return scenario(ex, seed_dir.path(), node_dir.path(), &r); },
      std::chrono::seconds(240));
  testing::internal::GetCapturedStdout();
  return r;
}

TEST(TessivarDownload, AnotherPeerCompletesADownloadWhoseSourceWentAway) {
  ScratchDir node_dir;
  const auto bytes = ScratchDir::pattern_bytes(149 * 65'536 + 999);
  const Recovery r = run_recovery(lose_the_source, node_dir, bytes);
  ASSERT_TRUE(r.first_load.has_value()) << r.out << r.err;
  EXPECT_TRUE(r.partial_seen) << r.out << r.err;
  EXPECT_FALSE(r.final_name_early);
  ASSERT_TRUE(r.second_load.has_value()) << r.out << r.err;
  EXPECT_EQ(r.second_load->result->at("info_hash"), r.first_load->result->at("info_hash"));
  EXPECT_NE(r.out.find("[TORRENT] \U0001f504 Restarting download of shard 1 from peer "), std::string::npos) << r.out;
  ASSERT_TRUE(r.complete) << r.out << r.err;
  EXPECT_EQ(read_bytes(node_dir.path() / "shard-1.gguf"), bytes);
  EXPECT_FALSE(fs::exists(node_dir.path() / ".shard-1.gguf.part"));
}

// A node killed mid-download leaves only its hidden temporary file: started
// again, it neither registers nor seeds it, and a new "LOAD_SHARD" resumes
// from the pieces in it.
asio::awaitable<void> kill_mid_download(asio::any_io_executor ex, fs::path seed_dir, fs::path node_dir, Recovery* r) {
  using namespace asio::experimental::awaitable_operators;
  {
    auto node = co_await start_download_node(node_dir);
    if (!node) co_return;
    auto first = seeding_peer(ex, seed_dir, SourceMode{std::nullopt, false, 40});
    if (!first) co_return;
    auto loaded = co_await (command(first.get(), node->id, node->address, kLoadShard, kShardOne) || seed(first.get()));
    if (loaded.index() == 0) r->first_load = std::get<0>(loaded);
    r->partial_seen = co_await wait_for(node->program.get(), first.get(), "- Piece 30/150");
    node->program.reset();  // SIGKILL
    co_await close_peer(ex, first.get());
  }
  r->final_name_early = fs::exists(node_dir / "shard-1.gguf");
  auto node = co_await start_download_node(node_dir);
  if (!node) co_return;
  auto second = seeding_peer(ex, seed_dir, SourceMode{});
  if (!second) co_return;
  auto again = co_await (command(second.get(), node->id, node->address, kLoadShard, kShardOne) || seed(second.get()));
  if (again.index() == 0) r->second_load = std::get<0>(again);
  r->complete = co_await wait_for(node->program.get(), second.get(), "[TORRENT] \u2713\u2713\u2713 Download complete: ");
  r->out = node->program->stdout_text();
  r->err = node->program->stderr_text();
  co_await close_peer(ex, second.get());
}

TEST(TessivarDownload, ANodeKilledMidDownloadNeitherRegistersNorSeedsThePartialFile) {
  ScratchDir node_dir;
  const auto bytes = ScratchDir::pattern_bytes(149 * 65'536 + 999);
  const Recovery r = run_recovery(kill_mid_download, node_dir, bytes);
  ASSERT_TRUE(r.first_load.has_value());
  EXPECT_TRUE(r.partial_seen);
  EXPECT_FALSE(r.final_name_early);
  // The restarted node neither offers nor registers anything of the
  // temporary file before the new command.
  const auto command_at = r.out.find("[LOAD_SHARD] Request to load shard 1");
  ASSERT_NE(command_at, std::string::npos) << r.out;
  EXPECT_GT(r.out.find(".part"), command_at) << r.out;
  EXPECT_NE(r.out.find("[TORRENT]   Total files available for seeding: 0"), std::string::npos) << r.out;
  EXPECT_GT(r.out.find("Tensor file registered for shard 1"), command_at);
  ASSERT_TRUE(r.second_load.has_value()) << r.out << r.err;
  EXPECT_EQ(r.second_load->result->at("status"), "downloading");
  const auto resumed = r.out.find("[TORRENT] \U0001f501 Resuming shard-1.gguf: ");
  ASSERT_NE(resumed, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[TORRENT] \U0001f501 Resuming shard-1.gguf: 0/"), std::string::npos) << "pieces were kept";
  ASSERT_TRUE(r.complete) << r.out << r.err;
  EXPECT_EQ(read_bytes(node_dir.path() / "shard-1.gguf"), bytes);
}

// Not a test: bench/shard_download.sh runs it (it is disabled otherwise) to
// time one download of CORVANE_BENCH_MIB MiB and report the downloader's and
// this process's (the seeder's) peak resident memory.
using testsupport::peak_rss_kib;

asio::awaitable<void> bench_download(asio::any_io_executor ex, fs::path seed_dir, fs::path node_dir, double* seconds,
                                     std::uint64_t* node_kib) {
  using namespace asio::experimental::awaitable_operators;
  auto node = co_await start_download_node(node_dir);
  if (!node) co_return;
  auto peer = seeding_peer(ex, seed_dir, SourceMode{});
  if (!peer) co_return;
  const auto start = std::chrono::steady_clock::now();
  auto loaded = co_await (command(peer.get(), node->id, node->address, kLoadShard, kShardOne) || seed(peer.get()));
  bool done = false;
  for (int i = 0; i < 20 && !done; ++i) {
    done = co_await wait_for(node->program.get(), peer.get(), "[TORRENT] \u2713\u2713\u2713 Download complete: ");
  }
  if (done && loaded.index() == 0) {
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *node_kib = peak_rss_kib(node->program->pid());
  }
  co_await close_peer(ex, peer.get());
}

TEST(TessivarDownload, DISABLED_Benchmark) {
  const char* mib_text = std::getenv("CORVANE_BENCH_MIB");
  const std::uint64_t mib = mib_text != nullptr ? std::stoull(mib_text) : 64;
  ScratchDir seed_dir, node_dir;
  testsupport::write_pattern_file(seed_dir.path() / "shard-1.gguf", mib * 1024 * 1024);
  const std::uint64_t before_kib = peak_rss_kib(::getpid());
  double seconds = 0;
  std::uint64_t node_kib = 0;
  testing::internal::CaptureStdout();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return bench_download(ex, seed_dir.path(), node_dir.path(), &seconds, &node_kib); },
      std::chrono::seconds(3000));
  testing::internal::GetCapturedStdout();
  ASSERT_GT(seconds, 0.0);
  std::printf("{\"mib\": %llu, \"seconds\": %.2f, \"mib_s\": %.1f, \"downloader_peak_rss_mib\": %.1f, "
              "\"seeder_peak_rss_mib\": %.1f, \"seeder_rss_before_mib\": %.1f}\n",
              static_cast<unsigned long long>(mib), seconds, static_cast<double>(mib) / seconds, node_kib / 1024.0,
              peak_rss_kib(::getpid()) / 1024.0, before_kib / 1024.0);
}

}  // namespace
