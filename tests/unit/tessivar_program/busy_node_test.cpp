// A shard node that infers goes on serving. The real tessivar binary runs
// the llama-cli stand-in in its "gate" mode, where every run lasts until the
// test opens the gate: while one peer's "ai_inference" task runs, other
// peers' commands and file requests are answered and a download the node
// makes goes through; a second task waits for the first; a flood of tasks
// finds a bounded queue and is refused at once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unix_time.h"
#include "codec/torrent_codec.h"
#include "messages/command_protocol.h"
#include "p2p/request_response/request_response.h"
#include "support/child_program.h"
#include "support/pattern_file.h"
#include "support/peak_rss.h"
#include "support/quic_node.h"
#include "support/run_until_done.h"
#include "tessivar/file_serving.h"
#include "tessivar/shard_node_state.h"
#include "unit/p2p_swarm/swarm_fixture.h"
#include "unit/tessivar_program/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::CommandResponse;
using corvane::ResponseStatus;
using tessivar_test::NodeAddress;
using tessivar_test::ScratchDir;
using testsupport::ChildProgram;
using torrent::TorrentMessage;

using TorrentEvent = p2p::RequestResponseEvent<torrent::TorrentCodec>;
using TorrentInbound = p2p::InboundRequest<TorrentMessage, TorrentMessage>;
using TorrentReceived = p2p::ResponseReceived<TorrentMessage>;

const std::string kExecute = "EXECUTE_TASK";
const std::string kCapabilities = "GET_CAPABILITIES";
const std::string kNoParams = "{}";
const std::string kInference = R"({"task_type":"ai_inference","model_name":"tiny","input_data":"hello"})";
const std::string kGateAnswer = "Answered once the gate opened.";
const std::string kRunStarted = "[AI_INFERENCE] Request received";
// The requests as the README shows them.
const std::string kReadmeInference =
    R"({"from":"my-client","message":"{\"command\":\"EXECUTE_TASK\",\"request_id\":\"job-1\",\"from\":\"my-client\",\"to\":null,\"timestamp\":1765958400,\"params\":{\"task_type\":\"ai_inference\",\"model_name\":\"tiny\",\"input_data\":\"What is 6 times 7?\",\"max_tokens\":64}}","timestamp":1765958400,"send_time_ms":null})";
const std::string kReadmeLoadShard =
    R"({"from":"my-client","message":"{\"command\":\"LOAD_SHARD\",\"request_id\":\"load-1\",\"from\":\"my-client\",\"to\":null,\"timestamp\":1765958400,\"params\":{\"shard_id\":2}}","timestamp":1765958400,"send_time_ms":null})";
const std::string kBusyError = "Node busy: too many inference requests waiting, try again later";
// The line of a task refused because the queue holds its 8 waiting tasks.
const std::string kQueueFull = "[COMMAND] \u2717 Inference queue full (8 waiting, ";

std::string waiting_line(const std::string& request_id, std::size_t waiting) {
  return fmt::format("[COMMAND] \u23f3 Inference busy: request {} waits for its turn ({} waiting)", request_id,
                     waiting);
}

// A node of shard 1 whose llama-cli is the stand-in in "gate" mode, with a
// model file for it to be given.
struct GatedNode {
  GatedNode() {
    fs::create_directories(dir.path() / "shards");
    fs::create_directories(dir.path() / "models_cache");
    std::ofstream(dir.path() / "models_cache" / "tiny.gguf") << "GGUF";
    fs::create_directories(dir.path() / "bin");
    cli = dir.path() / "bin" / "llama-cli";
    fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "fake_llama_cli", cli);
    fs::permissions(cli, fs::perms(0755));
    std::ofstream(cli.string() + ".mode") << "gate";
    program = tessivar_test::start_node(dir,
                                        {"--shard-id", "1", "--total-shards", "4", "--bootstrap", "", "--shards-dir",
                                         (dir.path() / "shards").string()},
                                        {{"LLAMA_CPP_CLI", cli.string()}});
    address = tessivar_test::node_address(*program);
  }

  // Every run under way, and every later one, ends.
  void open_gate() const { std::ofstream(cli.string() + ".gate") << "open\n"; }

  ScratchDir dir;
  fs::path cli;
  std::unique_ptr<ChildProgram> program;
  std::optional<NodeAddress> address;
};

// A peer of ours with any number of commands in flight to the node; each
// answer is matched to its request.
struct Asker {
  explicit Asker(asio::any_io_executor ex) : node(ex) { node.listen(); }

  p2p::OutboundRequestId ask(const NodeAddress& to, const std::string& name, const std::string& request_id,
                             const std::string& params) {
    corvane::JsonMessage request;
    request.from = node.id().to_string();
    request.message =
        fmt::format(R"({{"command":"{}","request_id":"{}","from":"{}","to":null,"timestamp":{},"params":{}}})", name,
                    request_id, request.from, corvane::unix_seconds_now(), params);
    return node.json.send_request(to.id, std::move(request), std::vector<p2p::Multiaddr>(1, to.address));
  }

  // Sends a `JsonMessage` given as its JSON text, the command's timestamp
  // 1765958400 standing for now.
  p2p::OutboundRequestId ask_as_written(const NodeAddress& to, std::string text) {
    const std::string example_time = "1765958400";
    const std::string now = std::to_string(corvane::unix_seconds_now());
    for (auto at = text.find(example_time); at != std::string::npos; at = text.find(example_time, at)) {
      text.replace(at, example_time.size(), now);
    }
    auto request = corvane::parse_json_message(text);
    EXPECT_TRUE(request.has_value()) << text;
    if (!request) return 0;
    return node.json.send_request(to.id, std::move(*request), std::vector<p2p::Multiaddr>(1, to.address));
  }

  // The node's answer to `id`; nothing when the exchange failed (the
  // request's time-out included) or nothing came within `bound`.
  asio::awaitable<std::optional<CommandResponse>> answer(p2p::OutboundRequestId id,
                                                         std::chrono::milliseconds bound = 60s) {
    while (!outcomes.contains(id)) {
      auto event = co_await swarmtest::next_of<testsupport::JsonEvent>(node.json_events, bound);
      if (!event) co_return std::nullopt;
      if (auto* got = std::get_if<testsupport::JsonReceived>(&*event)) {
        auto parsed = corvane::parse_command_response(got->response.message);
        outcomes[got->request_id] = parsed ? std::optional<CommandResponse>(std::move(*parsed)) : std::nullopt;
      } else if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event)) {
        outcomes[failed->request_id] = std::nullopt;
      }
    }
    co_return outcomes[id];
  }

  testsupport::QuicNode node;
  std::map<p2p::OutboundRequestId, std::optional<CommandResponse>> outcomes;
};

// A peer that also seeds the files of a directory over "/torrent/1.0".
struct Seeder {
  Seeder(asio::any_io_executor ex, tessivar::ShardNodeState seeded)
      : asker(ex),
        torrent_events(ex),
        torrent(asker.node.swarm, {{std::string(torrent::kTorrentProtocol), p2p::ProtocolSupport::Full}}, {},
                torrent_events.sink<TorrentEvent>()),
        files(std::move(seeded)) {}

  Asker asker;
  p2p::EventChannel<TorrentEvent> torrent_events;
  p2p::RequestResponse<torrent::TorrentCodec> torrent;
  tessivar::ShardNodeState files;
};

// Answers the node's requests until cancelled.
asio::awaitable<void> seed(Seeder* seeder) {
  for (;;) {
    auto in = co_await swarmtest::next_of<TorrentInbound>(seeder->torrent_events, std::chrono::hours(1));
    if (!in) co_return;
    if (auto answer = tessivar::answer_file_request(seeder->files, in->request)) {
      (void)in->channel.send(std::move(*answer));
    }
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The status line once the one run the node made is over.
bool run_over(const std::string& line) {
  return line.starts_with("[STATUS] ") && line.find("| Requests: 0/") != std::string::npos &&
         line.ends_with(", 1/1 total");
}

std::optional<std::uint64_t> active_requests(const std::optional<CommandResponse>& reply) {
  if (!reply || reply->status != ResponseStatus::Success || !reply->result) return std::nullopt;
  const auto& top = reply->result->at("active_requests");
  const auto& announced = reply->result->at("capabilities").at("active_requests");
  if (top != announced) return std::nullopt;
  return top.get<std::uint64_t>();
}

bool answered_by_the_run(const std::optional<CommandResponse>& reply) {
  return reply && reply->status == ResponseStatus::Success && reply->result &&
         reply->result->at("output") == kGateAnswer;
}

// Waits until `node` has written at least `count` standard-error lines that
// begin with `prefix`; false when they do not come within `bound`.
asio::awaitable<bool> wait_for_error_lines(ChildProgram* node, std::string prefix, std::size_t count,
                                           std::chrono::milliseconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    const auto lines = node->stderr_lines();
    const auto seen = std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.starts_with(prefix); });
    if (static_cast<std::size_t>(seen) >= count) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    poll.expires_after(20ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

struct ServingOutcome {
  std::optional<CommandResponse> capabilities;
  std::optional<TorrentMessage> file_list;
  std::optional<CommandResponse> load;
  bool download_complete = false;
  std::optional<CommandResponse> capabilities_after_download;
  std::optional<CommandResponse> inference;
};

// (Texts are named before the statements that suspend: g++ 12 mishandles
// temporaries made in such a statement.)
asio::awaitable<void> serve_while_inferring(asio::any_io_executor ex, GatedNode* node, fs::path seed_dir,
                                            ServingOutcome* out) {
  using namespace asio::experimental::awaitable_operators;
  const NodeAddress to = *node->address;
  const std::string complete = "[TORRENT] \u2713\u2713\u2713 Download complete: ";

  Asker requester(ex);
  const auto inference = requester.ask_as_written(to, kReadmeInference);
  auto started = co_await node->program->next_line_starting(kRunStarted);
  if (!started) co_return;

  auto seeded = tessivar::ShardNodeState::create(p2p::Keypair::generate_ed25519().peer_id(), 0, 4, 32, "m", "c",
                                                 seed_dir);
  if (!seeded) co_return;
  Seeder seeder(ex, std::move(*seeded));

  const auto capabilities = seeder.asker.ask(to, kCapabilities, "caps-1", kNoParams);
  out->capabilities = co_await seeder.asker.answer(capabilities);

  const auto listing = seeder.torrent.send_request(to.id, TorrentMessage(TorrentMessage::ListFiles{}),
                                                   std::vector<p2p::Multiaddr>(1, to.address));
  for (;;) {
    auto event = co_await swarmtest::next_of<TorrentEvent>(seeder.torrent_events, 60s);
    if (!event) break;
    if (auto* got = std::get_if<TorrentReceived>(&*event); got != nullptr && got->request_id == listing) {
      out->file_list = std::move(got->response);
      break;
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed != nullptr && failed->request_id == listing) {
      break;
    }
  }

  const auto loading = seeder.asker.ask_as_written(to, kReadmeLoadShard);
  out->load = co_await seeder.asker.answer(loading);
  auto done = co_await (seed(&seeder) || node->program->next_line_starting(complete));
  out->download_complete = done.index() == 1 && std::get<1>(done).has_value();

  const auto again = seeder.asker.ask(to, kCapabilities, "caps-2", kNoParams);
  out->capabilities_after_download = co_await seeder.asker.answer(again);

  node->open_gate();
  out->inference = co_await requester.answer(inference);
  seeder.asker.node.swarm.close();
  requester.node.swarm.close();
}

// While one peer's inference runs, another peer's command and file request
// are answered (the command seeing the run as active), and a download the
// node makes from that peer runs to its end; the run is then answered. The
// inference and the "LOAD_SHARD" are sent exactly as the README shows them.
TEST(TessivarBusyNode, ServesEveryoneElseWhileItInfers) {
  GatedNode node;
  ASSERT_TRUE(node.address.has_value());
  ScratchDir seed_dir;
  const fs::path seeded_shard = seed_dir.path() / "shard-2.gguf";
  testsupport::write_pattern_file(seeded_shard, 3 * 65'536 + 1'000);

  ServingOutcome out;
  testing::internal::CaptureStdout();  // the seeding peer's own file scan
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return serve_while_inferring(ex, &node, seed_dir.path(), &out); },
      std::chrono::seconds(180));
  testing::internal::GetCapturedStdout();
  const std::string log = node.program->stdout_text() + node.program->stderr_text();

  EXPECT_EQ(active_requests(out.capabilities), 1u) << log;
  ASSERT_TRUE(out.file_list.has_value()) << log;
  EXPECT_NE(out.file_list->get_if<TorrentMessage::FileList>(), nullptr);
  ASSERT_TRUE(out.load.has_value()) << log;
  EXPECT_EQ(out.load->result->at("status"), "downloading");
  ASSERT_TRUE(out.download_complete) << log;
  EXPECT_EQ(file_bytes(node.dir.path() / "shards" / "shard-2.gguf"), file_bytes(seeded_shard));
  // Still inferring once the download was done.
  EXPECT_EQ(active_requests(out.capabilities_after_download), 1u) << log;
  EXPECT_TRUE(answered_by_the_run(out.inference)) << log;
  ASSERT_TRUE(out.inference.has_value());
  EXPECT_EQ(out.inference->request_id, "job-1");
  EXPECT_EQ(out.inference->to, "my-client");
  EXPECT_EQ(out.inference->from, node.address->id.to_string());
  EXPECT_TRUE(node.program->wait_stdout(run_over)) << log;
}

struct TurnOutcome {
  std::optional<CommandResponse> capabilities;
  std::optional<CommandResponse> first;
  std::optional<CommandResponse> second;
  bool second_waited = false;
};

asio::awaitable<void> two_inferences(asio::any_io_executor ex, GatedNode* node, TurnOutcome* out) {
  const NodeAddress to = *node->address;
  Asker first(ex);
  Asker second(ex);
  Asker watcher(ex);
  const auto one = first.ask(to, kExecute, "first", kInference);
  auto started = co_await node->program->next_line_starting(kRunStarted);
  if (!started) co_return;
  const auto two = second.ask(to, kExecute, "second", kInference);
  const std::string waits = waiting_line("second", 1);
  auto waited = co_await node->program->next_line_equal(waits);
  out->second_waited = waited.has_value();
  const auto caps = watcher.ask(to, kCapabilities, "caps", kNoParams);
  out->capabilities = co_await watcher.answer(caps);
  node->open_gate();
  out->first = co_await first.answer(one);
  out->second = co_await second.answer(two);
  for (auto* asker : {&first, &second, &watcher}) asker->node.swarm.close();
}

// A second inference waits while the first runs (which alone counts as
// active), then runs once the first has been answered.
TEST(TessivarBusyNode, ASecondInferenceWaitsForTheFirst) {
  GatedNode node;
  ASSERT_TRUE(node.address.has_value());
  TurnOutcome out;
  testsupport::run_until_done([&](asio::any_io_executor ex) { return two_inferences(ex, &node, &out); },
                              std::chrono::seconds(120));
  const std::string log = node.program->stdout_text() + node.program->stderr_text();
  EXPECT_TRUE(out.second_waited) << log;
  EXPECT_EQ(active_requests(out.capabilities), 1u) << log;
  EXPECT_TRUE(answered_by_the_run(out.first)) << log;
  EXPECT_TRUE(answered_by_the_run(out.second)) << log;

  // One run after the other: each run's start follows the answer before it.
  // The answer can arrive before the node's own lines about it are read.
  EXPECT_TRUE(node.program->wait_stdout(
      [](const std::string& line) { return line == "[RESPONSE]   Request ID: second"; }))
      << log;
  std::vector<std::string> order;
  for (const auto& line : node.program->stdout_lines()) {
    if (line == kRunStarted || line.starts_with("[RESPONSE]   Request ID: ")) order.push_back(line);
  }
  const std::vector<std::string> expected = {kRunStarted, "[RESPONSE]   Request ID: caps",
                                             "[RESPONSE]   Request ID: first", kRunStarted,
                                             "[RESPONSE]   Request ID: second"};
  EXPECT_EQ(order, expected) << log;
}

struct FloodOutcome {
  std::size_t sent = 0;
  // Each task's fate as its requester saw it: refused (the busy error), no
  // answer before the requester's time-out, or anything else.
  std::set<std::string> refused;
  std::set<std::string> unanswered;
  std::size_t other = 0;
  // And as the node wrote it: the tasks it let wait, the most that waited at
  // once, and those it refused.
  std::set<std::string> waited;
  std::size_t most_waiting = 0;
  std::set<std::string> refused_by_node;
  bool every_task_decided = false;
  std::size_t capabilities_answered = 0;
  std::size_t capabilities_asked = 0;
  bool waiting_dropped = false;
  bool run_finished = false;
  std::uint64_t peak_before_kib = 0;
  std::uint64_t peak_after_kib = 0;
};

constexpr std::size_t kFlooders = 5;
constexpr std::size_t kTasksPerFlooder = 16;
constexpr std::size_t kPromptBytes = 128 * 1024;

// Reads the node's line about each flood task until there is one for every
// task sent (or 60 s pass): the tasks that waited, with the most that waited
// at once, and the tasks refused.
asio::awaitable<bool> wait_for_task_lines(ChildProgram* node, FloodOutcome* out,
                                          std::chrono::milliseconds bound = 60s) {
  const std::string waits = "[COMMAND] \u23f3 Inference busy: request ";
  const std::string refused = ": request ";
  const auto until = std::chrono::steady_clock::now() + bound;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    out->waited.clear();
    out->refused_by_node.clear();
    for (const auto& line : node->stdout_lines()) {
      if (!line.starts_with(waits)) continue;
      const auto id_end = line.find(' ', waits.size());
      out->waited.insert(line.substr(waits.size(), id_end - waits.size()));
      out->most_waiting = std::max<std::size_t>(out->most_waiting, std::stoul(line.substr(line.rfind('(') + 1)));
    }
    for (const auto& line : node->stderr_lines()) {
      if (!line.starts_with(kQueueFull) || !line.ends_with(" refused")) continue;
      const auto id_start = line.find(refused) + refused.size();
      out->refused_by_node.insert(line.substr(id_start, line.size() - id_start - std::string(" refused").size()));
    }
    if (out->waited.size() + out->refused_by_node.size() >= out->sent) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    poll.expires_after(20ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> flood(asio::any_io_executor ex, GatedNode* node, FloodOutcome* out) {
  const NodeAddress to = *node->address;
  Asker requester(ex);
  requester.ask(to, kExecute, "running", kInference);
  auto started = co_await node->program->next_line_starting(kRunStarted);
  if (!started) co_return;
  out->peak_before_kib = testsupport::peak_rss_kib(node->program->pid());

  const std::string big = fmt::format(R"({{"task_type":"ai_inference","model_name":"tiny","input_data":"{}"}})",
                                      std::string(kPromptBytes, 'p'));
  std::vector<std::unique_ptr<Asker>> flooders;
  std::vector<std::vector<p2p::OutboundRequestId>> asked(kFlooders);
  for (std::size_t f = 0; f < kFlooders; ++f) {
    flooders.push_back(std::make_unique<Asker>(ex));
    for (std::size_t i = 0; i < kTasksPerFlooder; ++i) {
      asked[f].push_back(flooders[f]->ask(to, kExecute, fmt::format("flood-{}-{}", f, i), big));
      ++out->sent;
    }
  }
  // The node answers others meanwhile, the run still active. Slowed down
  // (a sanitizer on two cores), the node may take longer than an exchange's
  // time-out to read the flood before a question: each is asked up to three
  // times.
  Asker watcher(ex);
  for (int i = 0; i < 5; ++i) {
    ++out->capabilities_asked;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto caps = watcher.ask(to, kCapabilities, fmt::format("caps-{}-{}", i, attempt), kNoParams);
      const auto reply = co_await watcher.answer(caps);
      if (!reply) continue;
      if (active_requests(reply) == 1u) ++out->capabilities_answered;
      break;
    }
  }
  for (std::size_t f = 0; f < kFlooders; ++f) {
    for (std::size_t i = 0; i < kTasksPerFlooder; ++i) {
      const auto reply = co_await flooders[f]->answer(asked[f][i]);
      const std::string id = fmt::format("flood-{}-{}", f, i);
      if (!reply) {
        out->unanswered.insert(id);  // waited until the requester's time-out
      } else if (reply->status == ResponseStatus::Error && reply->error == kBusyError) {
        out->refused.insert(id);
      } else {
        ++out->other;
      }
    }
  }
  // Every task has a line of its own: "waits for its turn" on standard
  // output, or a refusal on standard error. A refusal can reach a slowed-down
  // requester after its time-out, so what the node did is read from its lines.
  out->every_task_decided = co_await wait_for_task_lines(node->program.get(), out);
  // The waiting tasks are dropped as their exchanges end; the run is then
  // the only one the node makes.
  const std::string not_run = "[COMMAND] \u231b Request flood-";
  out->waiting_dropped = co_await wait_for_error_lines(node->program.get(), not_run, out->waited.size());
  node->open_gate();
  auto last_status = co_await node->program->next_line(run_over);
  out->run_finished = last_status.has_value();
  out->peak_after_kib = testsupport::peak_rss_kib(node->program->pid());
  for (auto& f : flooders) f->node.swarm.close();
  watcher.node.swarm.close();
  requester.node.swarm.close();
}

// Tasks sent while one runs: at most 8 wait (the queue's bound), the rest
// are refused at once; others are answered all the while; the waiting ones
// are dropped, not run, once their requesters have stopped waiting. The
// node's memory grows by no more than what the transport may hold of
// requests being read plus the queue's bound.
TEST(TessivarBusyNode, AFloodOfTasksFindsABoundedQueue) {
  GatedNode node;
  ASSERT_TRUE(node.address.has_value());
  FloodOutcome out;
  testsupport::run_until_done([&](asio::any_io_executor ex) { return flood(ex, &node, &out); },
                              std::chrono::seconds(240));
  const std::string log_tail = node.program->stderr_text();
  EXPECT_EQ(out.capabilities_answered, out.capabilities_asked);
  EXPECT_EQ(out.other, 0u);
  EXPECT_EQ(out.refused.size() + out.unanswered.size(), out.sent);
  EXPECT_TRUE(out.every_task_decided) << log_tail.substr(0, 4000);
  EXPECT_TRUE(out.waiting_dropped) << log_tail.substr(0, 4000);
  EXPECT_TRUE(out.run_finished);

  // Each task either waited (and its requester timed out) or was refused;
  // never more than 8 waited at once. A refusal reaches its requester unless
  // the requester gave up first; a task that waited is never answered.
  EXPECT_EQ(out.most_waiting, 8u);
  EXPECT_EQ(out.waited.size() + out.refused_by_node.size(), out.sent);
  for (const auto& id : out.refused) EXPECT_TRUE(out.refused_by_node.contains(id)) << id;
  for (const auto& id : out.waited) EXPECT_TRUE(out.unanswered.contains(id)) << id;
  RecordProperty("refused", static_cast<int>(out.refused_by_node.size()));
  RecordProperty("node_peak_growth_kib", static_cast<int>(out.peak_after_kib - out.peak_before_kib));
  constexpr std::uint64_t kTransportBudgetKib = 96 * 1024;
  constexpr std::uint64_t kQueueBoundKib = 16 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized node's resident memory is mostly the sanitizer's own: shadow
  // memory, and freed blocks that ASan holds back (up to 256 MiB) to catch
  // use after free. The bound above means nothing there.
  (void)kTransportBudgetKib;
  (void)kQueueBoundKib;
#else
  EXPECT_LT(out.peak_after_kib - out.peak_before_kib, kTransportBudgetKib + kQueueBoundKib);
#endif
}

}  // namespace
