// The real tessivar binary on loopback: start-up lines, command-line errors,
// environment fallbacks, and shard nodes of one cluster that find each other's
// announcements through a bootstrap node. Nodes listen on port 0 and are
// only ever pointed at loopback addresses.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/swarm/swarm.h"
#include "node/quic_transport.h"
#include "base/unix_time.h"
#include "support/child_program.h"
#include "support/command_client.h"
#include "unit/tessivar_program/program_fixture.h"
#include "../p2p_swarm/swarm_fixture.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"

namespace {

using namespace tessivar_test;

TEST(TessivarProgram, WithoutAShardIdItStopsAtOnce) {
  ScratchDir dir;
  auto node = start_node(dir, {});
  EXPECT_EQ(node->wait_exit(), 1);
  EXPECT_EQ(node->stderr_lines(),
            std::vector<std::string>{"Error: --shard-id or LLAMA_SHARD_ID environment variable required"});
  EXPECT_TRUE(node->stdout_lines().empty());
}

TEST(TessivarProgram, ShardIdFromCommandLineBeatsEnvironment) {
  ScratchDir dir;
  {
    auto node = start_node(dir, {"--shard-id", "3", "--bootstrap", ""}, {{"LLAMA_SHARD_ID", "2"}});
    EXPECT_TRUE(node->wait_stdout(equals("  Shard ID: 3 / 3")));
  }
  {
    auto node = start_node(dir, {"--bootstrap", ""},
                           {{"LLAMA_SHARD_ID", "2"}, {"LLAMA_TOTAL_SHARDS", "8"}, {"LLAMA_MODEL_NAME", "env-model"}});
    EXPECT_TRUE(node->wait_stdout(equals("  Shard ID: 2 / 7")));
    EXPECT_TRUE(node->wait_stdout(equals("  Model: env-model")));
  }
}

// The parser refuses these before anything is printed: its status and its
// message, then the hint, on standard error. (A crash would end with another
// status and without the message.)
TEST(TessivarProgram, UsageErrorsEndWithTheParsersStatusAndMessage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {"malformed number in the environment", {"--shard-id", "1"}, {{"LLAMA_TOTAL_LAYERS", "thirty-two"}}, 105,
       "--total-layers: invalid value 'thirty-two': expected a decimal number from 0 to 4294967295"},
      {"a value given to the flag", {"--shard-id", "1", "--enable-torrent=true"}, {}, 114,
       "--enable-torrent takes no value; got '--enable-torrent=true'"},
      // An interval of 0 would keep the refresh due on every turn of the loop.
      {"refresh interval 0", {"--shard-id", "0", "--refresh-interval", "0", "--bootstrap", ""}, {}, 105,
       "--refresh-interval: invalid value '0': the refresh interval is at least 1 second"},
      {"port out of range", {"--shard-id", "1", "--port", "65536"}, {}, 105,
       "--port: invalid value '65536': expected a decimal number from 0 to 65535"},
      {"unknown option", {"--shard-id", "1", "--no-such-option"}, {}, 109,
       "The following argument was not expected: --no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto node = start_node(dir, c.args, c.env);
    testsupport::expect_usage_error(*node, c.status, c.message);
  }
}

TEST(TessivarProgram, ZeroShardsIsRefusedBeforeTheBanner) {
  ScratchDir dir;
  auto node = start_node(dir, {"--shard-id", "0", "--total-shards", "0", "--bootstrap", ""});
  EXPECT_EQ(node->wait_exit(), 1);
  EXPECT_TRUE(node->stdout_lines().empty());
  ASSERT_EQ(node->stderr_lines().size(), 1u);
  EXPECT_TRUE(node->stderr_lines()[0].starts_with("Error: \"")) << node->stderr_lines()[0];
}

TEST(TessivarProgram, BadBootstrapItemEndsStartUpAfterTheShardBlock) {
  ScratchDir dir;
  auto node = start_node(dir, {"--shard-id", "1", "--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1,/ip4/nonsense"});
  EXPECT_EQ(node->wait_exit(), 1);
  const auto out = node->stdout_lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "[SHARD] \u26a0\ufe0f  ASSIGNED SHARD 1 NOT FOUND LOCALLY \u26a0\ufe0f"),
            out.end());
  EXPECT_EQ(std::find(out.begin(), out.end(), "\U0001f517 Connecting to bootstrap node..."), out.end());
  const auto err = node->stderr_lines();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
  EXPECT_NE(err[0].find("/ip4/nonsense"), std::string::npos) << err[0];
}

TEST(TessivarProgram, StartsWithItsShardAndListens) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "shards");
  std::ofstream(dir.path() / "shards" / "shard-1.gguf").put('x');
  auto node = start_node(dir, {"--shard-id", "1", "--bootstrap", "", "--shards-dir", "shards", "--cluster", "t"});

  EXPECT_TRUE(node->wait_stdout(starts_with("Peer ID: 12D3KooW")));
  EXPECT_TRUE(node->wait_stdout(equals("[SHARD] \u2713\u2713\u2713 SHARD 1 LOADED BEFORE JOINING NETWORK \u2713\u2713\u2713")));
  EXPECT_TRUE(node->wait_stdout(equals("[SHARD]   Path: shards/shard-1.gguf")));
  EXPECT_TRUE(node->wait_stdout(equals("[SHARD]   Size: 0.00 MB")));
  EXPECT_TRUE(node->wait_stdout(equals("\U0001f517 Connecting to bootstrap node...")));
  EXPECT_TRUE(node->wait_stdout(equals("\u2705 Tessivar started! Waiting for connections...")));
  const auto address = loopback_listen_address(*node);
  EXPECT_TRUE(std::regex_match(address, std::regex("/ip4/127\\.0\\.0\\.1/udp/[1-9][0-9]*/quic-v1"))) << address;
  ASSERT_TRUE(node->stop());
  EXPECT_TRUE(node->stderr_lines().empty());
}

TEST(TessivarProgram, UnreachableBootstrapOnlyLogsAFailedConnection) {
  ScratchDir dir;
  // A loopback port nobody answers on: the node takes one of its own and
  // gives it up again, so nothing listens there when the node dials it.
  auto probe = start_node(dir, {"--shard-id", "0", "--bootstrap", ""});
  const auto dead = loopback_listen_address(*probe);
  ASSERT_FALSE(dead.empty());
  probe.reset();

  auto node = start_node(dir, {"--shard-id", "0", "--bootstrap", dead});
  EXPECT_TRUE(node->wait_stdout(equals("\u2705 Tessivar started! Waiting for connections...")));
  EXPECT_TRUE(node->wait_stderr(starts_with("[ERROR] Connection failed to ")));
}

// The bootstrap node program and three nodes of cluster "pipe" with two
// shards: shard 0, then shard 1, then an observer numbered beyond the count,
// which looks up both shards and finds the pipeline complete.
TEST(TessivarProgram, ShardNodesFindEachOtherThroughTheBootstrapNode) {
  ScratchDir dir;
  BootstrapServer boot;
  ASSERT_FALSE(boot.address.empty());
  const std::string& boot_address = boot.address;

  const std::vector<std::string> common = {"--cluster", "pipe", "--total-shards", "2", "--total-layers", "8",
                                           "--bootstrap", boot_address};
  auto args_for = [&](const std::string& shard) {
    std::vector<std::string> args = common;
    args.push_back("--shard-id");
    args.push_back(shard);
    return args;
  };

  auto first_args = args_for("0");
  first_args.push_back("--refresh-interval");
  first_args.push_back("1");
  auto first = start_node(dir, first_args);
  ASSERT_TRUE(first->wait_stdout(starts_with("[DHT] \u2713 Started Kademlia bootstrap with bootstrap node ")));
  ASSERT_TRUE(first->wait_stdout(equals("[DHT] \u2713\u2713\u2713 ANNOUNCED SHARD 0 TO DHT \u2713\u2713\u2713")));
  EXPECT_TRUE(first->wait_stdout(equals("[DHT]   Layers: 0-4")));
  ASSERT_TRUE(first->wait_stdout(equals("[DHT] \u2713 Shard announcement stored in DHT")));

  auto second = start_node(dir, args_for("1"));
  ASSERT_TRUE(second->wait_stdout(equals("[DHT] \u2713\u2713\u2713 ANNOUNCED SHARD 1 TO DHT \u2713\u2713\u2713")));
  std::size_t at = 0;
  ASSERT_TRUE(second->wait_stdout(equals("[DISCOVERY] \u2713 Processed shard announcement:"), ChildProgram::kBound, 0, &at));
  EXPECT_TRUE(second->wait_stdout(equals("[DISCOVERY]   Shard ID: 0"), ChildProgram::kBound, at));
  EXPECT_TRUE(second->wait_stdout(equals("[DISCOVERY]   Layers: 0-4"), ChildProgram::kBound, at));
  EXPECT_TRUE(second->wait_stdout(starts_with("[DISCOVERY]   Multiaddr: /ip4/"), ChildProgram::kBound, at));
  // Its own shard counts too: the pipeline is whole.
  EXPECT_TRUE(second->wait_stdout(
      equals("[PIPELINE] Status: Pipeline 'pipe': 2/2 shards, 2 replicas, complete: true, entry: true, exit: true"),
      ChildProgram::kBound, at));
  ASSERT_TRUE(second->wait_stdout(equals("[DHT] \u2713 Shard announcement stored in DHT")));

  // Once stored, the announcement is stored again on every refresh.
  EXPECT_TRUE(first->wait_stdout(equals("[DHT] \u21bb Refreshed shard announcement")));

  auto observer = start_node(dir, args_for("2"));
  EXPECT_TRUE(observer->wait_stdout(starts_with("[PIPELINE] Status: Pipeline 'pipe': 2/2 shards")));
  EXPECT_TRUE(observer->wait_stdout(
      [](const std::string& line) { return line.starts_with("[PIPELINE] Status:") && line.find("complete: true") != std::string::npos; }));
}

// The first routing-table update of a node that seeds two files and holds its
// shard: both files are registered in the DHT, then the shard is announced.
TEST(TessivarProgram, SeededFilesAreRegisteredBeforeTheFirstAnnouncement) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "shards");
  std::ofstream(dir.path() / "shards" / "shard-0.gguf") << "zero";
  std::ofstream(dir.path() / "shards" / "extra.gguf") << "extra";

  BootstrapServer boot;
  ASSERT_FALSE(boot.address.empty());

  auto node = start_node(dir, {"--shard-id", "0", "--total-shards", "1", "--shards-dir", "shards", "--bootstrap",
                               boot.address});
  std::size_t at = 0;
  ASSERT_TRUE(node->wait_stdout(equals("[TORRENT] Registering 2 torrent file(s) in DHT for auto-propagation..."),
                                ChildProgram::kBound, 0, &at));
  std::size_t all = 0;
  ASSERT_TRUE(node->wait_stdout(
      equals("[TORRENT] \u2713 All torrent files registered in DHT - auto-propagation enabled"), ChildProgram::kBound,
      at, &all));
  const auto out = node->stdout_lines();
  EXPECT_EQ(std::count_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(all),
                          starts_with("[TORRENT] \u2713 Registered torrent file in DHT: ")),
            2);
  EXPECT_TRUE(node->wait_stdout(equals("[DHT] \u2713 Announcing with shard 0 loaded"), ChildProgram::kBound, all));
  EXPECT_TRUE(node->wait_stdout(equals("[DHT] \u2713\u2713\u2713 ANNOUNCED SHARD 0 TO DHT \u2713\u2713\u2713"),
                                ChildProgram::kBound, all));
  EXPECT_TRUE(node->wait_stdout(equals("[DHT]   Shard Status: \u2713 LOADED AND READY"), ChildProgram::kBound, all));
  // With one shard there is nothing to look up; the three stores succeed.
  for (int i = 0; i < 3; ++i) {
    std::size_t stored = 0;
    EXPECT_TRUE(node->wait_stdout(equals("[DHT] \u2713 Shard announcement stored in DHT"), ChildProgram::kBound, all,
                                  &stored));
    all = stored + 1;
  }
}

// A peer of ours in this process that speaks identify and Kademlia but sends
// no DHT request of its own, listening on loopback.
class QuietKadPeer {
 public:
  QuietKadPeer()
      : keys_(p2p::Keypair::generate_ed25519()),
        work_(io_.get_executor()),
        swarm_(io_.get_executor(), keys_, corvane::create_quic_transport(io_.get_executor(), keys_).value(),
               p2p::SwarmConfig{}, [](p2p::SwarmEvent) {}) {
    kad_ = p2p::kad::Kademlia::create(swarm_, p2p::kad::KadConfig{}, [](p2p::kad::KadEvent) {});
    identify_ = std::make_unique<p2p::Identify>(swarm_, p2p::IdentifyConfig{}, [](p2p::IdentifyEvent) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~QuietKadPeer() {
    swarm_.close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  bool listen() { return swarm_.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value(); }
  bool dial(const std::string& address) { return swarm_.dial(*p2p::Multiaddr::parse(address)).has_value(); }
  std::string peer_id() const { return keys_.peer_id().to_string(); }

 private:
  asio::io_context io_;
  p2p::Keypair keys_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  p2p::Swarm swarm_;
  std::shared_ptr<p2p::kad::Kademlia> kad_;
  std::unique_ptr<p2p::Identify> identify_;
  std::thread thread_;
};

// After its DHT bootstrap has started, a node learns of a new peer only from
// what the peer tells about itself: identify puts it into the routing table.
// Only the first connection starts the bootstrap.
TEST(TessivarProgram, IdentifyReportsEnterTheRoutingTable) {
  ScratchDir dir;
  auto node = start_node(dir, {"--shard-id", "0", "--bootstrap", ""});
  const auto address = loopback_listen_address(*node);
  ASSERT_FALSE(address.empty());

  auto first = start_node(dir, {"--shard-id", "1", "--bootstrap", address});
  ASSERT_TRUE(node->wait_stdout(starts_with("[DHT] \u2713 Started Kademlia bootstrap with bootstrap node ")));

  QuietKadPeer peer;
  ASSERT_TRUE(peer.listen());
  ASSERT_TRUE(peer.dial(address));
  EXPECT_TRUE(node->wait_stdout(equals("[IDENTIFY] " + peer.peer_id() + " running corvane-p2p/0.1.0")));
  EXPECT_TRUE(node->wait_stdout(equals("[DHT] Routing updated: " + peer.peer_id())));
  // The second connection neither bootstraps again nor re-arms the fallback.
  const auto out = node->stdout_lines();
  EXPECT_EQ(std::count_if(out.begin(), out.end(), starts_with("[DHT] \u2713 Started Kademlia bootstrap")), 1);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), starts_with("[DHT] Fallback announcement scheduled")), 1);
}

// Sends one message to the node from a fresh client and waits for its
// answer; empty when the exchange ends without one.
asio::awaitable<void> send_message(asio::any_io_executor ex, p2p::PeerId node_id, p2p::Multiaddr address,
                                   std::string message, std::string* answer) {
  // Patient: some messages are megabytes, which a node slowed down by a
  // sanitizer takes a while to read and answer.
  testsupport::QuicNodeConfig patient;
  patient.json.request_timeout = std::chrono::seconds(300);
  testsupport::QuicNode client(ex, patient);
  client.listen();
  auto got = co_await testsupport::send_message(&client, std::move(node_id), std::move(address), std::move(message),
                                                std::chrono::seconds(300));
  if (got) *answer = std::move(got->message);
}

// A node without bootstrap nodes, with its peer id and loopback address
// once it has printed them.
struct ListeningNode {
  explicit ListeningNode(const ScratchDir& dir) : program(start_node(dir, {"--shard-id", "0", "--bootstrap", ""})) {
    if (const auto line = program->wait_stdout(starts_with("Peer ID: "))) {
      if (auto parsed = p2p::PeerId::parse(line->substr(std::string("Peer ID: ").size()))) id = std::move(*parsed);
    }
    if (auto parsed = p2p::Multiaddr::parse(loopback_listen_address(*program))) address = std::move(*parsed);
  }
  bool ready() const { return id && address; }

  // Sends `message` from a fresh client; the answer's text, empty if none.
  std::string exchange(std::string message) const {
    std::string answer;
    testsupport::run_until_done(
        [&](asio::any_io_executor ex) { return send_message(ex, *id, *address, std::move(message), &answer); },
        std::chrono::seconds(600));
    return answer;
  }

  std::unique_ptr<ChildProgram> program;
  std::optional<p2p::PeerId> id;
  std::optional<p2p::Multiaddr> address;
};

// A command sent over "/json-message/1.0" is answered by the running node.
TEST(TessivarProgram, AnswersACommandOverJsonMessages) {
  ScratchDir dir;
  const ListeningNode node(dir);
  ASSERT_TRUE(node.ready());
  const std::string answer = node.exchange(fmt::format(
      R"({{"command":"GET_CAPABILITIES","request_id":"caps-1","from":"client","to":null,"timestamp":{},"params":{{}}}})",
      corvane::unix_seconds_now()));
  EXPECT_NE(answer.find("\"success\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("caps-1"), std::string::npos) << answer;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A peer's texts reach the log cut short, whatever their size: an
// unparsable message of 8 MiB of U+0085 (8 bytes each once escaped), and a
// command whose every field is huge, each write at most 16 KiB. A command
// with a 1 MB prompt still gets its answer.
TEST(TessivarProgram, HugeRequestsWriteABoundedLog) {
  ScratchDir dir;
  const ListeningNode listening(dir);
  ASSERT_TRUE(listening.ready());
  ChildProgram* node = listening.program.get();
  const auto log_bytes = [&] { return node->stdout_text().size() + node->stderr_text().size(); };
  constexpr std::size_t kMaxLogPerRequest = 16 * 1024;
  const std::string c1 = "\xc2\x85";

  std::size_t before = log_bytes();
  const std::string unparsable = repeated(c1, (corvane::kMaxJsonMessageBytes - 1024) / 2);
  EXPECT_EQ(listening.exchange(unparsable), "");
  ASSERT_TRUE(node->wait_stderr(starts_with("[REQUEST] \u274c Failed to parse command JSON: ")));
  // Its block on standard output, written before, is read separately: the
  // request's log is all there once the rule that closes the block is.
  std::size_t message = 0;
  ASSERT_TRUE(node->wait_stdout(starts_with("[REQUEST] Message: "), ChildProgram::kBound, 0, &message));
  ASSERT_TRUE(node->wait_stdout(starts_with("[REQUEST] \u2550"), ChildProgram::kBound, message));
  EXPECT_LE(log_bytes() - before, kMaxLogPerRequest);
  EXPECT_TRUE(node->stderr_text().find(fmt::format("\u2026 ({} bytes)", unparsable.size())) != std::string::npos);

  before = log_bytes();
  const std::string field = repeated(c1, 600 * 1024);
  const std::string huge_fields = fmt::format(
      R"({{"command":"{0}","request_id":"{0}","from":"{0}","to":"{0}","timestamp":{1},"params":{{"{0}":"{0}"}}}})",
      field, corvane::unix_seconds_now());
  const std::string answer = listening.exchange(huge_fields);
  EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer.substr(0, 200);
  ASSERT_TRUE(node->wait_stdout(starts_with("[STATUS] ")));
  EXPECT_LE(log_bytes() - before, kMaxLogPerRequest);

  const std::string prompt(1'000'000, 'a');
  const std::string inference = listening.exchange(fmt::format(
      R"({{"command":"EXECUTE_TASK","request_id":"big-prompt","from":"client","to":null,"timestamp":{},)"
      R"("params":{{"task_type":"ai_inference","model_name":"llama-8b","input_data":"{}"}}}})",
      corvane::unix_seconds_now(), prompt));
  EXPECT_NE(inference.find("big-prompt"), std::string::npos) << inference.substr(0, 200);
}

}  // namespace
