// The real tessivar binary against sources that answer wrongly: each wrong
// answer, or a reset exchange, costs the download an attempt and a line, and
// an honest "LOAD_SHARD" afterwards completes it (or a download that runs out
// of attempts ends with its failure line). Also what the temporary file must
// withstand: a symbolic link planted under its name, and a second node that
// shares the shards directory.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codec/torrent_codec.h"
#include "messages/command_protocol.h"
#include "p2p/request_response/request_response.h"
#include "program_fixture.h"
#include "support/command_client.h"
#include "support/run_until_done.h"
#include "tessivar/file_serving.h"
#include "tessivar/shard_node_state.h"
#include "torrent/hash.h"
#include "unit/torrent/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmtest::next_of;
using tessivar_test::read_bytes;
using tessivar_test::ScratchDir;
using testsupport::ChildProgram;
using torrent::TorrentMessage;

using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using TorrentInbound = p2p::InboundRequest<TorrentMessage, TorrentMessage>;

const std::string kShard = "shard-1.gguf";

// How a source departs from the honest answer, every time.
enum class Lie {
  None,
  OtherFile,         // Metadata of another file for RequestMetadata
  MalformedKey,      // Metadata naming a key that is no info hash
  EmptyFile,         // Metadata of the listed key, but 0 bytes and no pieces
  PieceForMetadata,  // PieceData for RequestMetadata
  ListForMetadata,   // FileList for RequestMetadata
  MetadataForList,   // Metadata for ListFiles
  MetadataForPiece,  // Metadata for RequestPiece
  ResetList,         // the ListFiles exchange reset
  ResetMetadata,     // the RequestMetadata exchange reset
};

// A peer of ours that seeds the files of a directory with the node's own
// serving code, sends the node commands, and lies as told.
struct Source {
  Source(asio::any_io_executor ex, const fs::path& seed_dir, Lie how)
      : node(ex, long_lived()),
        events(ex),
        torrent(node.swarm, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Full}}, {},
                events.sink<TorrentEvent>()),
        files(std::move(*tessivar::ShardNodeState::create(p2p::Keypair::generate_ed25519().peer_id(), 0, 4, 32, "m",
                                                          "dl", seed_dir))),
        lie(how) {
    node.listen();
  }

  // Like the programs, an idle connection stays for a day.
  static testsupport::QuicNodeConfig long_lived() {
    testsupport::QuicNodeConfig config;
    config.swarm.idle_connection_timeout = std::chrono::seconds(86'400);
    return config;
  }

  std::optional<TorrentMessage> honest(const TorrentMessage& request) const {
    return tessivar::answer_file_request(files, request);
  }
  std::optional<TorrentMessage> metadata() const {
    const auto& [key, entry] = *files.torrent_files.begin();
    return honest(TorrentMessage::RequestMetadata{key});
  }

  // The answer given, nothing for an exchange left to reset.
  std::optional<TorrentMessage> answer(const TorrentMessage& request) const {
    const bool for_list = request.get_if<TorrentMessage::ListFiles>() != nullptr;
    const bool for_metadata = request.get_if<TorrentMessage::RequestMetadata>() != nullptr;
    const bool for_piece = request.get_if<TorrentMessage::RequestPiece>() != nullptr;
    auto answer = honest(request);
    switch (lie) {
      case Lie::OtherFile:
      case Lie::MalformedKey:
      case Lie::EmptyFile:
        if (for_metadata && answer) {
          torrent::TorrentMetadata& m = answer->get_if<TorrentMessage::Metadata>()->metadata;
          if (lie == Lie::OtherFile) {
            m.filename = "shard-2.gguf";
            m.info_hash = *torrent::info_hash(m.filename, m.file_size);
          } else if (lie == Lie::MalformedKey) {
            m.info_hash = "not-a-key";
          } else {
            m.file_size = 0;
            m.pieces.clear();
          }
        }
        return answer;
      case Lie::PieceForMetadata:
        if (for_metadata) return TorrentMessage::PieceData{"x", 0, {1, 2, 3}};
        return answer;
      case Lie::ListForMetadata:
        if (for_metadata) return honest(TorrentMessage::ListFiles{});
        return answer;
      case Lie::MetadataForList:
        return for_list ? metadata() : answer;
      case Lie::MetadataForPiece:
        return for_piece ? metadata() : answer;
      case Lie::ResetList:
        return for_list ? std::nullopt : answer;
      case Lie::ResetMetadata:
        return for_metadata ? std::nullopt : answer;
      case Lie::None:
        return answer;
    }
    return answer;
  }

  asio::awaitable<std::optional<corvane::CommandResponse>> load(const tessivar_test::NodeAddress& at) {
    const std::string name = "LOAD_SHARD";
    const std::string params = R"({"shard_id":1})";
    co_return co_await testsupport::send_command(&node, at.id, at.address, name, params);
  }

  testsupport::QuicNode node;
  p2p::EventChannel<TorrentEvent> events;
  p2p::RequestResponse<torrent::TorrentCodec> torrent;
  tessivar::ShardNodeState files;
  Lie lie;
  // Piece requests are held unanswered while this is set.
  bool hold_pieces = false;
  std::vector<TorrentInbound> held;
};

// Answers the node's requests until cancelled.
asio::awaitable<void> serve(Source* source) {
  for (;;) {
    auto in = co_await next_of<TorrentInbound>(source->events, std::chrono::hours(1));
    if (!in) co_return;
    if (source->hold_pieces && in->request.get_if<TorrentMessage::RequestPiece>() != nullptr) {
      source->held.push_back(std::move(*in));
      continue;
    }
    auto answer = source->answer(in->request);
    if (answer) (void)in->channel.send(std::move(*answer));  // else the dropped channel resets the exchange
  }
}

// Answers what was held, and from now on every piece request at once.
void release(Source* source) {
  source->hold_pieces = false;
  for (auto& in : source->held) {
    if (auto answer = source->answer(in.request)) (void)in.channel.send(std::move(*answer));
  }
  source->held.clear();
}

// Waits (while `a` and `b` serve) for a line of the node's standard output
// or standard error that contains `text`.
asio::awaitable<bool> line_seen(ChildProgram* node, Source* a, Source* b, std::string text,
                                std::chrono::seconds bound = 60s) {
  using namespace asio::experimental::awaitable_operators;
  auto look = [node, text, bound]() -> asio::awaitable<bool> {
    const auto has = [&](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto until = std::chrono::steady_clock::now() + bound;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < until) {
      if (has(node->stdout_lines()) || has(node->stderr_lines())) co_return true;
      tick.expires_after(50ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  auto result = co_await (look() || (serve(a) && serve(b)));
  co_return result.index() == 0 && std::get<0>(result);
}

asio::awaitable<std::optional<corvane::CommandResponse>> load_from(Source* asker, Source* other,
                                                                   const tessivar_test::NodeAddress& at) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (asker->load(at) || (serve(asker) && serve(other)));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::get<0>(result);
}

// Drops what the peers still hold while the runtime runs.
asio::awaitable<void> close_sources(asio::any_io_executor ex, Source* a, Source* b) {
  const std::array<Source*, 2> sources = {a, b};
  for (Source* s : sources) {
    s->held.clear();
    s->node.swarm.close();
  }
  asio::steady_timer settle(ex, 200ms);
  co_await settle.async_wait(asio::use_awaitable);
  for (Source* s : sources) {
    while (s->events.try_next()) {
    }
  }
}

struct Node {
  ScratchDir dir;
  std::unique_ptr<ChildProgram> program;
  std::optional<tessivar_test::NodeAddress> at;

  explicit Node(const fs::path& shards) {
    program = tessivar_test::start_node(dir, {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "",
                                              "--shards-dir", shards.string(), "--cluster", "dl"});
    at = tessivar_test::node_address(*program);
  }
  std::string output() const { return program->stdout_text() + program->stderr_text(); }
};

// A shard file of a few pieces, the last one short, in a directory to seed.
struct Seeded {
  ScratchDir dir;
  std::vector<std::uint8_t> bytes = torrent_test::ScratchDir::pattern_bytes(4 * 65'536 + 4'321);
  Seeded() {
    std::ofstream out(dir.path() / kShard, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

struct LieOutcome {
  std::optional<corvane::CommandResponse> hostile_load;
  bool symptom = false;
  bool ended = false;
  bool file_before_honest = false;
  std::optional<corvane::CommandResponse> honest_load;
  bool complete = false;
};

// The liar sends "LOAD_SHARD" and answers; once its wrong answer has left its
// line (and, when told, the download has run out of attempts), an honest
// peer sends "LOAD_SHARD" and the download completes from it.
asio::awaitable<void> meet_a_liar(asio::any_io_executor ex, fs::path seed_dir, Lie lie, std::string symptom,
                                  bool until_the_end, Node* node, fs::path target, LieOutcome* o) {
  const std::string failed = "[TORRENT] \u2717 Download of shard-1.gguf failed: ";
  const std::string complete = "[TORRENT] \u2713\u2713\u2713 Download complete: ";
  Source hostile(ex, seed_dir, lie);
  Source honest(ex, seed_dir, Lie::None);
  o->hostile_load = co_await load_from(&hostile, &honest, *node->at);
  o->symptom = co_await line_seen(node->program.get(), &hostile, &honest, symptom);
  if (until_the_end) o->ended = co_await line_seen(node->program.get(), &hostile, &honest, failed);
  o->file_before_honest = fs::exists(fs::symlink_status(target));
  o->honest_load = co_await load_from(&honest, &hostile, *node->at);
  o->complete = co_await line_seen(node->program.get(), &hostile, &honest, complete);
  co_await close_sources(ex, &hostile, &honest);
}

TEST(TessivarHostileSource, EveryWrongAnswerCostsAnAttemptAndAnHonestPeerCompletes) {
  const struct {
    const char* name;
    Lie lie;
    const char* symptom;   // the line the wrong answer leaves
    bool until_the_end;    // wait for the download to run out of attempts
  } cases[] = {
      {"metadata of another file", Lie::OtherFile, "failed: metadata refused: the answer describes ", false},
      {"metadata with a malformed key", Lie::MalformedKey, "failed: metadata refused: the answer describes not-a-key",
       false},
      {"an empty file for a listed size", Lie::EmptyFile,
       "failed: metadata refused: shard-1.gguf of 0 bytes does not have the info hash ", false},
      {"a piece for the metadata", Lie::PieceForMetadata, "failed: the answer is a PieceData, not a Metadata", false},
      {"a file list for the metadata", Lie::ListForMetadata, "failed: the answer is a FileList, not a Metadata", false},
      {"metadata for the file list", Lie::MetadataForList, "failed: the answer is a Metadata, not a FileList", false},
      {"metadata for a piece", Lie::MetadataForPiece, " of shard-1.gguf is a Metadata: dropped", false},
      {"a reset file list exchange", Lie::ResetList, "File list request for shard-1.gguf from peer ", false},
      {"a reset metadata exchange", Lie::ResetMetadata, "Metadata request for shard-1.gguf from peer ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded seeded;
    ScratchDir shards;
    Node node(shards.path());
    ASSERT_TRUE(node.at) << node.output();
    const fs::path target = shards.path() / kShard;
    LieOutcome o;
    testing::internal::CaptureStdout();  // the sources' own file scans
    testsupport::run_until_done(
        [&](asio::any_io_executor ex) {
          return meet_a_liar(ex, seeded.dir.path(), c.lie, c.symptom, c.until_the_end, &node, target, &o);
        },
        180s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(o.hostile_load.has_value()) << node.output();
    EXPECT_EQ(o.hostile_load->result->at("status"), "downloading");
    EXPECT_TRUE(o.symptom) << node.output();
    if (c.until_the_end) {
      EXPECT_TRUE(o.ended) << node.output();
      EXPECT_NE(node.output().find(" (4 attempts)\n"), std::string::npos) << node.output();
    }
    EXPECT_FALSE(o.file_before_honest) << "nothing registered from the wrong answers";
    ASSERT_TRUE(o.honest_load.has_value()) << node.output();
    EXPECT_EQ(o.honest_load->result->at("status"), "downloading");
    ASSERT_TRUE(o.complete) << node.output();
    EXPECT_EQ(read_bytes(target), seeded.bytes);
    // Registered once, from the honest answers.
    const std::string out = node.output();
    const auto registered = out.find("Tensor file registered for shard 1");
    EXPECT_NE(registered, std::string::npos);
    EXPECT_EQ(out.find("Tensor file registered for shard 1", registered + 1), std::string::npos);
  }
}

asio::awaitable<void> load_past_a_link(asio::any_io_executor ex, fs::path seed_dir, Node* node, bool* refused) {
  const std::string line = "is a symbolic link; not writing through it";
  Source source(ex, seed_dir, Lie::None);
  Source idle(ex, seed_dir, Lie::None);
  (void)co_await load_from(&source, &idle, *node->at);
  *refused = co_await line_seen(node->program.get(), &source, &idle, line);
  co_await close_sources(ex, &source, &idle);
}

// A symbolic link planted under the temporary file's name is never written
// through: its target stays as it was, and no link takes the final name.
TEST(TessivarHostileSource, ALinkUnderTheTemporaryNameIsNotFollowed) {
  Seeded seeded;
  ScratchDir shards, elsewhere;
  const fs::path outside = elsewhere.path() / "precious";
  {
    std::ofstream out(outside);
    out << "keep me";
  }
  fs::create_symlink(outside, shards.path() / ("." + kShard + ".part"));
  Node node(shards.path());
  ASSERT_TRUE(node.at) << node.output();
  bool refused = false;
  testing::internal::CaptureStdout();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return load_past_a_link(ex, seeded.dir.path(), &node, &refused); }, 120s);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(refused) << node.output();
  EXPECT_NE(node.output().find("[TORRENT] \u2717 Download of shard-1.gguf failed: "), std::string::npos);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(shards.path() / kShard)));
}

asio::awaitable<void> load_into_one_directory(asio::any_io_executor ex, fs::path seed_dir, Node* first, Node* second,
                                              bool* refused, bool* complete) {
  const std::string fetching = " piece requests sent to peer ";
  const std::string locked_out = "is being written by another process (a node sharing the directory?)";
  const std::string done = "[TORRENT] \u2713\u2713\u2713 Download complete: ";
  Source source(ex, seed_dir, Lie::None);
  Source idle(ex, seed_dir, Lie::None);
  source.hold_pieces = true;  // the first node holds its temporary file meanwhile
  (void)co_await load_from(&source, &idle, *first->at);
  if (co_await line_seen(first->program.get(), &source, &idle, fetching)) {
    (void)co_await load_from(&source, &idle, *second->at);
    *refused = co_await line_seen(second->program.get(), &source, &idle, locked_out);
    release(&source);
    *complete = co_await line_seen(first->program.get(), &source, &idle, done);
  }
  co_await close_sources(ex, &source, &idle);
}

// Two nodes that share one shards directory: while one writes the temporary
// file, the other is refused with a line; the file that results is whole.
TEST(TessivarHostileSource, TwoNodesSharingADirectoryNeverMixAFile) {
  Seeded seeded;
  ScratchDir shards;
  Node first(shards.path());
  Node second(shards.path());
  ASSERT_TRUE(first.at && second.at);
  const fs::path target = shards.path() / kShard;
  bool refused = false, complete = false;
  testing::internal::CaptureStdout();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) {
        return load_into_one_directory(ex, seeded.dir.path(), &first, &second, &refused, &complete);
      },
      120s);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(refused) << second.output();
  ASSERT_TRUE(complete) << first.output();
  EXPECT_EQ(read_bytes(target), seeded.bytes);
  EXPECT_FALSE(fs::exists(shards.path() / ("." + kShard + ".part")));
}

}  // namespace
