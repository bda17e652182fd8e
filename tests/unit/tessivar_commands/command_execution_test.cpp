/*
 * Tests the command handlers for EXECUTE_TASK, LOAD_SHARD, GET_CAPABILITIES and LIST_FILES against
 * a CommandNode fixture backed by a scratch directory. Most tests send one command text through
 * node.send and then check three things: the parsed reply, the lines printed to stdout or stderr,
 * and the counters left in the node's shared state. A few tests call a handler directly to reach
 * cases that validation would otherwise stop. Files created in the scratch directory decide
 * whether a shard or model is present, and context hooks replace the download start and its
 * report.
 */
#include "tessivar/command_execution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "torrent/hash.h"

namespace {

namespace fs = std::filesystem;
using commandtest::command_text;
using commandtest::CommandNode;
using commandtest::Exchange;
using corvane::JsonValue;
using corvane::ResponseStatus;

// Builds an EXECUTE_TASK text with task_type "llama_fragment". params is spliced in right after
// that member, so each non-empty value must start with a comma; the doubled braces are literal
// braces in fmt.
std::string fragment(std::string_view params = "") {
  return command_text("EXECUTE_TASK", fmt::format(R"({{"task_type":"llama_fragment"{}}})", params));
}

// Same as fragment for the "ai_inference" task type; every caller passes extra parameters.
std::string inference(std::string_view params) {
  return command_text("EXECUTE_TASK", fmt::format(R"({{"task_type":"ai_inference"{}}})", params));
}

TEST(ExecuteTask, FragmentWorksOnTheOwnShardWhateverTheParametersSay) {
  CommandNode node(2);
  node.scratch.file("shards/shard-2.gguf");
  // Node 2 is asked to run shard 5 over layers 1-2, but the reply below uses shard 2 and its own
  // layers; the requested values appear only in the log lines.
  const Exchange ex = node.send(fragment(R"(,"shard_id":5,"layer_start":1,"layer_end":2,"input_data":"hello")"));
  const auto response = ex.response();
  ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
  const auto& r = *response.result;
  const std::string path = (node.shards() / "shard-2.gguf").string();
  EXPECT_EQ(r.at("shard_id"), 2u);
  // In every test here the layers run from shard_id × 8 to shard_id × 8 + 8: shard 0 gives 0-8,
  // shard 2 gives 16-24 and shard 3 gives 24-32.
  EXPECT_EQ(r.at("layer_start"), 16u);
  EXPECT_EQ(r.at("layer_end"), 24u);
  EXPECT_EQ(r.at("output"), "[Shard 2 processed activations through layers 16-24 using " + path + "]");
  EXPECT_TRUE(r.at("processing_time_ms").is_number_float());
  // Processing time is 50 plus 0.1 per input byte, so "hello" with 5 bytes gives 50 + 0.5 = 50.5.
  // It is stored as a floating value.
  EXPECT_DOUBLE_EQ(r.at("processing_time_ms").get<double>(), 50.5);
  // The six members are the five checked above plus tokens_generated, which FragmentTokenCount
  // covers.
  EXPECT_EQ(r.size(), 6u);

  // On this first run no tensor file is registered yet, so the log shows the load path before the
  // processing lines.
  for (const std::string line : {
           "[EXECUTE_TASK] Processing inference task...",
           "[EXECUTE_TASK]   Task type: llama_fragment",
           "[EXECUTE_TASK]   Shard ID: 5",
           "[EXECUTE_TASK]   Layers: 1-2",
           "[EXECUTE_TASK]   Input data length: 5 chars",
           "[EXECUTE_TASK]   Max tokens: 256, Temperature: 0.70",
           "[EXECUTE_TASK]   Processing inference through shard 5...",
           "[INFERENCE] \u26a0\ufe0f  No completed tensor file found, attempting to load...",
           "[INFERENCE] \u2713\u2713\u2713 Loaded tensor file for shard 2 (next in queue) \u2713\u2713\u2713",
           "[INFERENCE]   Status: Ready to participate in parallel inference processing",
           "[EXECUTE_TASK] Processing on shard 2 (layers 16-24): hello",
           "[INFERENCE] \U0001f680 Using tensor file for parallel inference processing",
           "[INFERENCE]   Layers: 16-24 | Processing input through shard",
       }) {
    EXPECT_TRUE(ex.printed(line)) << line;
  }
  EXPECT_TRUE(ex.printed(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: 2 | Tensor Path: {}",
                                     node.local.to_string(), path)));
  auto& state = node.state();
  EXPECT_EQ(state.loaded_shards.at(2), node.shards() / "shard-2.gguf");
  // Loading through EXECUTE_TASK records the file in loaded_shards, but it neither marks the
  // announcement nor asks for a reannounce.
  EXPECT_FALSE(state.announcement.capabilities.shard_loaded) << "only LOAD_SHARD marks the announcement";
  EXPECT_FALSE(state.reannounce_pending);
  EXPECT_EQ(state.total_requests, 1u);
  EXPECT_EQ(state.completed_requests, 1u);
  EXPECT_EQ(state.active_requests, 0u);
  // The status line reads active over the maximum, then completed over total: 0 running, and 1 of
  // 1 requests done.
  EXPECT_TRUE(ex.printed(fmt::format("[STATUS] Shard 2 (layers 16-24) | Requests: 0/{} active, 1/1 total",
                                     state.announcement.capabilities.max_concurrent)));

  // The second run finds the file registered.
  const Exchange again = node.send(fragment());
  EXPECT_TRUE(again.printed("[INFERENCE] \u2713 Tensor file already loaded for shard 2 (ready for parallel inference)"));
  EXPECT_TRUE(again.printed("[INFERENCE] \u2713 Tensor file found in completed torrents: " + path));
  // Each fragment run adds one completed request, so the count reaches 2.
  EXPECT_EQ(node.state().completed_requests, 2u);
}

TEST(ExecuteTask, FragmentOnShardZeroEchoesItsInput) {
  CommandNode node(0);
  node.scratch.file("shards/shard-0.gguf");
  const Exchange ex = node.send(fragment(R"(,"input_data":"abcde","temperature":1)"));
  const auto response = ex.response();
  ASSERT_TRUE(response.result.has_value());
  const auto& r = *response.result;
  // Only shard 0 puts the input text itself into the output; the other shards describe activations
  // passed through their layers.
  EXPECT_EQ(r.at("output"), "[Shard 0 processed input: 'abcde' through layers 0-8 using " +
                                (node.shards() / "shard-0.gguf").string() + "]");
  EXPECT_DOUBLE_EQ(r.at("processing_time_ms").get<double>(), 50.5);
  // The temperature of 1 from the JSON is printed with two decimals, like the 0.70 default seen in
  // the first test.
  EXPECT_TRUE(ex.printed("[EXECUTE_TASK]   Max tokens: 256, Temperature: 1.00"));
}

TEST(ExecuteTask, FragmentTokenCount) {
  struct Case {
    std::string params;
    std::uint64_t tokens;
  };
  // tokens_generated is max_tokens capped at 50: 10 stays 10, 100 becomes 50, and the default
  // max_tokens of 256 also gives 50.
  const std::vector<Case> cases = {{R"(,"max_tokens":10)", 10}, {R"(,"max_tokens":100)", 50}, {"", 50}};
  CommandNode node;
  node.scratch.file("shards/shard-1.gguf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(node.send(fragment(c.params)).response().result->at("tokens_generated"), c.tokens);
  }
}

TEST(ExecuteTask, FragmentInputPreviewEndsOnACharacter) {
  struct Case {
    std::string input;
    std::string preview;
    std::size_t characters;
  };
  const std::string ascii(60, 'a');
  const std::string split = std::string(49, 'b') + "\u00e9" + "rest";  // é is the 50th and 51st byte
  // The preview takes at most 50 bytes and backs off to a character boundary. Sixty ASCII bytes
  // give 50 "a" plus "...". In the split case the cut would fall inside "é", so 49 "b" plus "..."
  // remain, and the length counts characters: 49 + 1 + 4 = 54. Exactly 50 characters need no cut
  // and get no "...".
  const std::vector<Case> cases = {
      {ascii, std::string(50, 'a') + "...", 60},
      {split, std::string(49, 'b') + "...", 54},
      {std::string(50, 'c'), std::string(50, 'c'), 50},
  };
  CommandNode node;
  node.scratch.file("shards/shard-1.gguf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Exchange ex = node.send(fragment(fmt::format(R"(,"input_data":"{}")", c.input)));
    EXPECT_TRUE(ex.printed("[EXECUTE_TASK] Processing on shard 1 (layers 8-16): " + c.preview)) << ex.out;
    EXPECT_TRUE(ex.printed(fmt::format("[EXECUTE_TASK]   Input data length: {} chars", c.characters)));
    // The time counts bytes, not characters. The split input has 55 bytes (49 + 2 + 4), giving
    // 55.5, while its reported length is 54.
    EXPECT_DOUBLE_EQ(ex.response().result->at("processing_time_ms").get<double>(),
                     50.0 + 0.1 * static_cast<double>(c.input.size()));
  }
}

TEST(ExecuteTask, FragmentWithoutTheShardFileFails) {
  CommandNode node(3);
  // No shard file is created in the scratch directory, so the load on demand finds nothing.
  const Exchange ex = node.send(fragment());
  const auto response = ex.response();
  const std::string path = (node.shards() / "shard-3.gguf").string();
  EXPECT_EQ(response.status, ResponseStatus::Error);
  // The error wraps the loader's own message inside the handler's advice to use LOAD_SHARD.
  EXPECT_EQ(response.error, "Shard 3 not loaded: Shard file not found: " + path + ". Use LOAD_SHARD command first.");
  EXPECT_TRUE(ex.printed_error("[INFERENCE] \u2717 Failed to load tensor file for shard 3"));
  EXPECT_TRUE(ex.printed_error(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: 3 | Error: Shard file not found: {}",
                                           node.local.to_string(), path)));
  auto& state = node.state();
  EXPECT_EQ(state.total_requests, 1u);
  // A failed run still counts in total_requests but not in completed_requests. The active count
  // returns to 0 both in the state and in the announcement's capabilities.
  EXPECT_EQ(state.completed_requests, 0u);
  EXPECT_EQ(state.active_requests, 0u);
  EXPECT_EQ(state.announcement.capabilities.active_requests, 0u);
  EXPECT_TRUE(ex.printed(fmt::format("[STATUS] Shard 3 (layers 24-32) | Requests: 0/{} active, 0/1 total",
                                     state.announcement.capabilities.max_concurrent)));
}

TEST(ExecuteTask, InferencePlaceholderWithoutLlamaCli) {
  CommandNode node;
  // No llama-cli mode is given and no model file exists. The model_path "x.gguf" is only echoed in
  // the log and never resolved.
  const Exchange ex = node.send(inference(R"(,"model_name":"llama-8b","model_path":"x.gguf","input_data":"Hi")"));
  const auto response = ex.response();
  ASSERT_EQ(response.status, ResponseStatus::Success);
  const auto& r = *response.result;
  EXPECT_EQ(r.at("output"), "AI Response to: Hi");
  EXPECT_EQ(r.at("backend"), "mock");
  EXPECT_EQ(r.at("tokens_used"), 100u);
  // fallback_reason names what was absent, here both the tool and the model.
  EXPECT_EQ(r.at("fallback_reason"), "missing_llama_cli_and_model");
  EXPECT_TRUE(r.at("resolved_model_path").is_null());
  EXPECT_TRUE(ex.printed("[AI_INFERENCE] Request received"));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   model_name: llama-8b"));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   model_path: x.gguf"));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   backend: mock"));
  // The llama_cli and resolved_model_path log lines appear only when the real backend runs.
  EXPECT_EQ(ex.out.find("[AI_INFERENCE]   llama_cli:"), std::string::npos);
  EXPECT_EQ(ex.out.find("resolved_model_path:"), std::string::npos);
  EXPECT_EQ(node.state().completed_requests, 1u);
}

TEST(ExecuteTask, InferenceThroughLlamaCli) {
  CommandNode node(1, "answer");
  // The model file name is model_name plus ".gguf" under models_cache, as the resolved path
  // checked below shows.
  node.scratch.file("models_cache/llama-8b.gguf");
  const Exchange ex = node.send(inference(R"(,"model_name":"llama-8b","input_data":"What is six times seven?")"));
  const auto response = ex.response();
  ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
  const auto& r = *response.result;
  const std::string cli = (node.scratch.path() / "bin/llama-cli").string();
  const std::string model = (node.scratch.path() / "models_cache/llama-8b.gguf").string();
  EXPECT_EQ(r.at("output"), "The answer is 42.");
  EXPECT_EQ(r.at("backend"), "llama.cpp");
  EXPECT_EQ(r.at("llama_cli"), cli);
  EXPECT_EQ(r.at("model_path"), model);
  // tokens_used belongs only to the mock reply.
  EXPECT_FALSE(r.contains("tokens_used"));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   backend: llama.cpp"));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   llama_cli: " + cli));
  EXPECT_TRUE(ex.printed("[AI_INFERENCE]   resolved_model_path: " + model));
  EXPECT_TRUE(ex.printed("[RESPONSE]   Output (first 200 chars): The answer is 42."));
  EXPECT_EQ(node.state().completed_requests, 1u);
}

TEST(ExecuteTask, InferenceErrorsBecomeErrorReplies) {
  struct Case {
    std::string name;
    std::optional<std::string> cli_mode;
    std::string params;
    std::string error;
  };
  // The last four cases are parameter errors. The whitespace-only input passes the "cannot be
  // empty" check and is refused later as "Prompt is empty". The "fail" mode's message is carried
  // after "llama-cli failed: ".
  const std::vector<Case> cases = {
      {"llama-cli fails", "fail", R"(,"model_name":"llama-8b","input_data":"go")", "llama-cli failed: boom"},
      {"blank prompt", "answer", R"(,"model_name":"llama-8b","input_data":"   ")", "Prompt is empty"},
      {"no model name", std::nullopt, R"(,"input_data":"go")", "Missing model_name parameter"},
      {"no input", std::nullopt, R"(,"model_name":"m")", "Missing input_data parameter"},
      {"empty input", std::nullopt, R"(,"model_name":"m","input_data":"")", "Input data cannot be empty"},
      {"top_p", std::nullopt, R"(,"model_name":"m","input_data":"x","top_p":1.5)", "top_p must be between 0.0 and 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case keeps the request counters starting from zero.
    CommandNode node(1, c.cli_mode);
    node.scratch.file("models_cache/llama-8b.gguf");
    const Exchange ex = node.send(inference(c.params));
    const auto response = ex.response();
    EXPECT_EQ(response.status, ResponseStatus::Error);
    EXPECT_EQ(response.error, c.error);
    EXPECT_TRUE(ex.printed("[RESPONSE]   Error: " + c.error));
    auto& state = node.state();
    EXPECT_EQ(state.total_requests, 1u);
    // Each error leaves exactly one request counted, none completed and none active.
    EXPECT_EQ(state.completed_requests, 0u);
    EXPECT_EQ(state.active_requests, 0u);
  }
}

// A peer names model files; none outside the model cache is ever used, and
// the answer does not reveal whether such a file exists.
TEST(ExecuteTask, PeerNamedModelsStayInsideTheModelCache) {
  CommandNode node(1, "answer");
  node.scratch.file("outside/secret.gguf");
  node.scratch.file("shards/shard-1.gguf");
  const std::string outside = (node.scratch.path() / "outside/secret.gguf").string();
  // The cases reach the outside file in several ways: by absolute path, by a relative path,
  // through a "models_cache/.." prefix, and as a model_name with or without ".gguf". Others point
  // at the shard directory or pass values that look like command-line options.
  const std::vector<std::string> params = {
      fmt::format(R"(,"model_name":"m","model_path":"{}","input_data":"x")", outside),
      R"(,"model_name":"m","model_path":"../outside/secret.gguf","input_data":"x")",
      R"(,"model_name":"models_cache/../outside/secret.gguf","input_data":"x")",
      fmt::format(R"(,"model_name":"{}","input_data":"x")", outside),
      R"(,"model_name":"../outside/secret","input_data":"x")",
      R"(,"model_name":"../shards/shard-1","input_data":"x")",
      R"(,"model_name":"-m","model_path":"--help","input_data":"x")",
  };
  for (const auto& p : params) {
    SCOPED_TRACE(p);
    const Exchange ex = node.send(inference(p));
    const auto response = ex.response();
    ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
    EXPECT_EQ(response.result->at("backend"), "mock");
    // The "answer" llama-cli mode is set, so the fallback reason names only the model as missing.
    EXPECT_EQ(response.result->at("fallback_reason"), "missing_model");
    EXPECT_TRUE(response.result->at("resolved_model_path").is_null());
  }
}

TEST(ExecuteTask, UnknownTaskTypeReachingTheHandler) {
  // Validation stops such commands; the handler answers them itself too.
  CommandNode node;
  node.start();
  // Parsing alone does not check the task type, so "other" reaches the handler.
  auto command = corvane::parse_command(command_text("EXECUTE_TASK", R"({"task_type":"other"})"));
  ASSERT_TRUE(command.has_value());
  auto reply = tessivar::handle_execute_task(node.context, node.state(), *command);
  EXPECT_EQ(reply.error, "Unknown task type: other");
  // The request is counted in total_requests, but it is neither left active nor completed.
  EXPECT_EQ(node.state().total_requests, 1u);
  EXPECT_EQ(node.state().active_requests, 0u);
  EXPECT_EQ(node.state().completed_requests, 0u);
}

TEST(LoadShard, RegistersAPresentFileAndMarksTheAnnouncement) {
  CommandNode node;
  node.scratch.file("shards/shard-3.gguf");
  const Exchange ex = node.send(command_text("LOAD_SHARD", R"({"shard_id":3})"));
  const auto response = ex.response();
  ASSERT_EQ(response.status, ResponseStatus::Success);
  const std::string path = (node.shards() / "shard-3.gguf").string();
  // The reply holds exactly these three members, with the full path of the registered file.
  EXPECT_EQ(*response.result, (corvane::JsonMap{{"shard_id", 3u}, {"status", "loaded"}, {"path", path}}));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] Request to load shard 3"));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] \U0001f504 Starting shard 3 load process..."));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] \u2713\u2713\u2713 Shard 3 loaded successfully from local directory \u2713\u2713\u2713"));
  // Only a new load sets reannounce_pending, and LOAD_SHARD does not add to total_requests.
  EXPECT_TRUE(node.state().reannounce_pending);
  EXPECT_EQ(node.state().total_requests, 0u);

  const Exchange caps = node.send(command_text("GET_CAPABILITIES"));
  // After the load, GET_CAPABILITIES reports shard_loaded from the announcement.
  EXPECT_EQ(caps.response().result->at("capabilities").at("shard_loaded"), true);

  // Cleared by hand so the check after the repeated load can show that it stays false.
  node.state().reannounce_pending = false;
  const Exchange again = node.send(command_text("LOAD_SHARD", R"({"shard_id":3})"));
  EXPECT_EQ(*again.response().result,
            (corvane::JsonMap{{"shard_id", 3u}, {"status", "already_loaded"}, {"path", path}}));
  EXPECT_FALSE(node.state().reannounce_pending);
  // A shard that is already registered skips the load steps, and their log lines, entirely.
  EXPECT_EQ(again.out.find("Starting shard"), std::string::npos);
}

TEST(LoadShard, AMissingFileStartsADownloadFromTheSender) {
  CommandNode node;
  const std::string hash(64, 'a');
  std::optional<std::uint32_t> asked_shard;
  std::optional<p2p::PeerId> asked_source;
  node.start();
  // Replaces the download starter so it records its arguments and returns a fixed 64-character
  // hash.
  node.context.start_download = [&](tessivar::ShardNodeState&, std::uint32_t id, const p2p::PeerId& source)
      -> std::expected<std::string, std::string> {
    asked_shard = id;
    asked_source = source;
    return hash;
  };
  const Exchange ex = node.send(command_text("LOAD_SHARD", R"({"shard_id":7})"));
  // The reply carries the full info_hash, while the log prints only its first 16 characters.
  EXPECT_EQ(*ex.response().result, (corvane::JsonMap{{"shard_id", 7u}, {"status", "downloading"}, {"info_hash", hash}}));
  EXPECT_EQ(asked_shard, 7u);
  EXPECT_EQ(asked_source, node.sender);
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] \u26a0\ufe0f  Shard 7 not found locally"));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] \U0001f4e5 Starting torrent download from peer " + node.sender.to_string() + "..."));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD] \u2713 Download initiated (info_hash: aaaaaaaaaaaaaaaa)"));
  EXPECT_TRUE(ex.printed("[LOAD_SHARD]   Watch for progress updates in torrent logs"));
  // Starting a download changes neither reannounce_pending nor the announcement's shard_loaded.
  EXPECT_FALSE(node.state().reannounce_pending);
  EXPECT_FALSE(node.state().announcement.capabilities.shard_loaded);

  // A starter that fails becomes an error reply prefixed with "Failed to start download: ", plus a
  // matching stderr line.
  node.context.start_download = [](tessivar::ShardNodeState&, std::uint32_t, const p2p::PeerId&)
      -> std::expected<std::string, std::string> { return std::unexpected("no route"); };
  const Exchange failed = node.send(command_text("LOAD_SHARD", R"({"shard_id":7})"));
  EXPECT_EQ(failed.response().error, "Failed to start download: no route");
  EXPECT_TRUE(failed.printed_error("[LOAD_SHARD] \u274c Failed to start download: no route"));
}

TEST(LoadShard, TheNodeRecordsTheDownloadItself) {
  CommandNode node;
  // With start_download left as is, the node's own starter runs and records the download in
  // active_downloads, keyed by its 64-character hash.
  const Exchange ex = node.send(command_text("LOAD_SHARD", R"({"shard_id":9})"));
  const auto response = ex.response();
  ASSERT_EQ(response.status, ResponseStatus::Success) << response.error.value_or("");
  const std::string hash = response.result->at("info_hash").get<std::string>();
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(response.result->at("status"), "downloading");
  auto& state = node.state();
  ASSERT_TRUE(state.active_downloads.contains(hash));
  EXPECT_EQ(state.active_downloads.at(hash).source_peer, node.sender);
  EXPECT_EQ(state.active_downloads.at(hash).target_path, node.shards() / "shard-9.gguf");
  // Both the torrent log and the LOAD_SHARD log show only the hash's first 16 characters.
  EXPECT_TRUE(ex.printed(fmt::format("[TORRENT] \U0001f4e5 Started download for shard 9 (info_hash: {})", hash.substr(0, 16))));
  EXPECT_TRUE(ex.printed(fmt::format("[LOAD_SHARD] \u2713 Download initiated (info_hash: {})", hash.substr(0, 16))));
}

// The program learns of a download only when the command created it, so a
// second "LOAD_SHARD" for the same shard sends its source nothing new.
TEST(LoadShard, OnlyANewDownloadIsReported) {
  CommandNode node;
  std::vector<std::pair<std::string, p2p::PeerId>> created;
  // download_created receives the info hash and the peer the download is taken from.
  node.context.download_created = [&](const std::string& info_hash, const p2p::PeerId& source) {
    created.emplace_back(info_hash, source);
  };
  const Exchange first = node.send(command_text("LOAD_SHARD", R"({"shard_id":9})"));
  const std::string hash = first.response().result->at("info_hash").get<std::string>();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], std::make_pair(hash, node.sender));
  const Exchange second = node.send(command_text("LOAD_SHARD", R"({"shard_id":9})"));
  EXPECT_EQ(second.response().result->at("info_hash"), hash);
  // The repeated command returns the same hash without calling the hook again.
  EXPECT_EQ(created.size(), 1u);
}

TEST(LoadShard, HandlerRefusesAMissingOrWrongKindShardId) {
  CommandNode node;
  node.start();
  // An absent shard_id, the string "3" and the float 3.0 are all refused with the same message.
  for (std::string params : {"{}", R"({"shard_id":"3"})", R"({"shard_id":3.0})"}) {
    SCOPED_TRACE(params);
    auto command = corvane::parse_command(command_text("LOAD_SHARD", params));
    testing::internal::CaptureStdout();
    const auto reply = tessivar::handle_load_shard(node.context, node.state(), *command, node.sender);
    // The refusal prints nothing to stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reply.error, "Missing shard_id parameter");
  }
}

TEST(GetCapabilities, ReportsTheShardAndTheLoad) {
  CommandNode node(0);
  // Parameters that GET_CAPABILITIES does not use are ignored.
  const Exchange ex = node.send(command_text("GET_CAPABILITIES", R"({"anything":[1,2]})"));
  const auto response = ex.response();
  ASSERT_TRUE(response.result.has_value());
  const auto& r = *response.result;
  EXPECT_EQ(r.at("shard_id"), 0u);
  EXPECT_EQ(r.at("layer_start"), 0u);
  EXPECT_EQ(r.at("layer_end"), 8u);
  EXPECT_EQ(r.at("has_embeddings"), true);
  EXPECT_EQ(r.at("has_output"), false);
  EXPECT_EQ(r.at("active_requests"), 0u);
  EXPECT_EQ(r.at("capabilities").at("active_requests"), 0u);
  // The capabilities member equals the JSON form of the announcement's own capabilities.
  EXPECT_EQ(r.at("capabilities"), node.state().announcement.capabilities.to_json_value());
}

TEST(ListFiles, ListsTheSeededFiles) {
  CommandNode empty;
  // With no files, "files" is still present, as an empty array.
  EXPECT_EQ(empty.send(command_text("LIST_FILES")).response().result->at("files"), JsonValue::array());

  CommandNode node;
  node.scratch.file("shards/shard-0.gguf", "12345");
  node.scratch.file("shards/extra.gguf", "123");
  const Exchange ex = node.send(command_text("LIST_FILES"));
  const auto files = ex.response().result->at("files");
  ASSERT_EQ(files.size(), 2u);
  std::map<std::string, JsonValue> by_name;
  // Files are keyed by name because these checks do not depend on their order in the array.
  for (const auto& f : files) by_name[f.at("filename").get<std::string>()] = f;
  EXPECT_EQ(by_name.at("shard-0.gguf").at("size"), 5u);
  // The info hash is derived from the file's name and size, here "shard-0.gguf" and 5 bytes.
  EXPECT_EQ(by_name.at("shard-0.gguf").at("info_hash"), *torrent::info_hash("shard-0.gguf", 5));
  EXPECT_EQ(by_name.at("extra.gguf").at("size"), 3u);
  // Members are written in name order.
  EXPECT_NE(ex.reply->message.find(
                fmt::format(R"({{"filename":"extra.gguf","info_hash":"{}","size":3}})", *torrent::info_hash("extra.gguf", 3))),
            std::string::npos);
}

}  // namespace
