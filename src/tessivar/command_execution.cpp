/*
 * Carries out the shard node's commands against a ShardNodeState the caller passes in, and builds
 * every reply from the command's name, request id and sender. An "EXECUTE_TASK" is counted through
 * count_task_started and count_task_finished, once each, so active_requests rises and falls around
 * it. The "ai_inference" kind is split into prepare_inference_task, begin_inference_task and
 * finish_inference_task, so the run between the last two can take place outside the caller's lock.
 * The "llama_fragment" kind is simulated: it makes sure the node's own shard is loaded, then
 * reports figures derived from the input. "LOAD_SHARD" answers "already_loaded", "loaded" or
 * "downloading", the last through a download starter that the context can replace.
 */
#include "tessivar/command_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "tessivar/ai_inference_async.h"
#include "console/console_line.h"
#include "console/log_text.h"
#include "tessivar/command_text.h"
#include "tessivar/console_block.h"
#include "torrent/log_text.h"
#include "base/unicode_trim.h"

namespace tessivar {

namespace {

namespace fs = std::filesystem;
using corvane::Command;
using corvane::CommandResponse;
using corvane::JsonMap;
using corvane::JsonValue;
using corvane::log_text;
using corvane::print_error_line;
using corvane::print_line;

// The fragment's simulated figures.
constexpr std::uint64_t kFragmentTokenCap = 50;
// Together these make the reported processing_time_ms a linear function of the input's byte count.
constexpr double kFragmentBaseMs = 50.0;
constexpr double kFragmentMsPerByte = 0.1;
// The cut is counted in bytes: input.size() is compared with it, and byte_prefix is given it.
constexpr std::size_t kPreviewBytes = 50;

// Parameters read by kind; a value of another kind counts as absent.
std::optional<std::string> text_param(const JsonMap& params, const char* key) {
  // The result is an owned std::string, so it outlives params; prepare_inference_task depends on
  // this when it clears them after reading.
  const auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::uint64_t> unsigned_param(const JsonMap& params, const char* key) {
  // Values that is_number_unsigned rejects are treated as absent, so the caller's default applies
  // instead of an error.
  const auto it = params.find(key);
  if (it == params.end() || !it->second.is_number_unsigned()) return std::nullopt;
  return it->second.get<std::uint64_t>();
}

// A 32-bit field takes the low 32 bits; validation has kept such values small.
std::optional<std::uint32_t> u32_param(const JsonMap& params, const char* key) {
  // Worked narrowing: 4294967297 (2^32 + 1) becomes 1, while 7 stays 7.
  const auto value = unsigned_param(params, key);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<double> number_param(const JsonMap& params, const char* key) {
  // Whatever numeric kind is_number admits is read as double, so a temperature written as 1 is
  // printed as 1.00.
  const auto it = params.find(key);
  if (it == params.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

// The counters of one "EXECUTE_TASK": raised once when it starts, settled
// once when it finishes; an "ai_inference" task releases the lock between.
void mirror_active_requests(ShardNodeState& state) {
  // Copies the counter into the announced capabilities. Both count helpers below call it after
  // each change they make, so the announced figure follows the counter, and GET_CAPABILITIES
  // reports both.
  state.announcement.capabilities.active_requests = state.active_requests;
}

void count_task_started(ShardNodeState& state) {
  // total_requests counts every started task, whatever its outcome.
  ++state.active_requests;
  ++state.total_requests;
  mirror_active_requests(state);
}

void count_task_finished(ShardNodeState& state, bool succeeded) {
  // The check keeps the counter at zero rather than going below it if a finish comes without a
  // matching start. completed_requests rises only on success, so total minus completed counts the
  // failed tasks and the ones still running.
  if (state.active_requests > 0) --state.active_requests;
  if (succeeded) ++state.completed_requests;
  mirror_active_requests(state);
}

// The lines every "EXECUTE_TASK" starts with, its task type's included.
void print_task_start(const std::string& task_type) {
  // The task type comes from the peer, so it passes through log_text before it reaches the
  // console; the blank line separates this block from the previous output.
  print_line("");
  print_line(rule_line("EXECUTE_TASK"));
  print_line("[EXECUTE_TASK] Processing inference task...");
  print_line(fmt::format("[EXECUTE_TASK]   Task type: {}", log_text(task_type)));
}

std::string task_type_of(const Command& command) {
  // A missing or non-string task_type becomes "unknown", which handle_execute_task then answers
  // with "Unknown task type: unknown".
  return text_param(command.params, "task_type").value_or("unknown");
}

// A reply paired with whether it counts as completed, so handle_execute_task can settle the
// counters once, whichever branch produced it.
struct TaskOutcome {
  CommandResponse reply;
  bool succeeded;
};

// Simulates one pipeline step: logs the requested shard and layers, ensures the node's own shard
// file is loaded, then builds a result whose output, token count and time are made up from the
// input. A load failure returns an error reply with succeeded false.
TaskOutcome run_llama_fragment(const CommandContext& context, ShardNodeState& state, const Command& command) {
  const JsonMap& params = command.params;
  const std::string input = text_param(params, "input_data").value_or("");
  const auto max_tokens = unsigned_param(params, "max_tokens");
  const double temperature = number_param(params, "temperature").value_or(0.7);
  // shard_id and the layers default to the node's shard and 0-32, but they only feed the log lines
  // below; the result uses the state's own values.
  const std::uint32_t asked_shard = u32_param(params, "shard_id").value_or(state.shard_id);
  const std::uint32_t asked_start = u32_param(params, "layer_start").value_or(0);
  const std::uint32_t asked_end = u32_param(params, "layer_end").value_or(32);

  print_line(fmt::format("[EXECUTE_TASK]   Shard ID: {}", asked_shard));
  print_line(fmt::format("[EXECUTE_TASK]   Layers: {}-{}", asked_start, asked_end));
  print_line(fmt::format("[EXECUTE_TASK]   Input data length: {} chars", character_count(input)));
  // An absent max_tokens is shown as 256 here, while tokens_generated below falls back to
  // kFragmentTokenCap instead.
  print_line(fmt::format("[EXECUTE_TASK]   Max tokens: {}, Temperature: {:.2f}", max_tokens.value_or(256), temperature));
  print_line(fmt::format("[EXECUTE_TASK]   Processing inference through shard {}...", asked_shard));

  // The work is done on the node's own shard, whatever the parameters say.
  const std::uint32_t own = state.shard_id;
  const std::string& local = context.local_peer_id;
  // The completed-torrent lookup only changes what is logged; whether a load happens depends on
  // loaded_shards below.
  if (const auto found = state.query_completed_tensor_file(own)) {
    print_line(fmt::format("[INFERENCE] \u2713 Tensor file found in completed torrents: {}", corvane::log_path(*found)));
    print_line(
        fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", local, own));
  } else {
    print_line("[INFERENCE] \u26a0\ufe0f  No completed tensor file found, attempting to load...");
    print_line(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {}", local, own));
  }

  if (const auto it = state.loaded_shards.find(own); it != state.loaded_shards.end()) {
    print_line(fmt::format(
        "[INFERENCE] \u2713 Tensor file already loaded for shard {} (ready for parallel inference)", own));
    print_line(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {} | Path: {}", local, own, corvane::log_path(it->second)));
  } else {
    // load_shard_file yields the path or an error text; on error the task ends here with succeeded
    // false, and the reply points the peer to LOAD_SHARD.
    auto loaded = state.load_shard_file(own);
    if (!loaded) {
      print_error_line(fmt::format("[INFERENCE] \u2717 Failed to load tensor file for shard {}", own));
      print_error_line(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {} | Error: {}", local, own,
                                   log_text(loaded.error())));
      return {error_reply(local, command,
                          fmt::format("Shard {} not loaded: {}. Use LOAD_SHARD command first.", own, loaded.error())),
              false};
    }
    print_line(fmt::format("[INFERENCE] \u2713\u2713\u2713 Loaded tensor file for shard {} (next in queue) "
                           "\u2713\u2713\u2713",
                           own));
    print_line(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {} | Path: {}", local, own, corvane::log_path(*loaded)));
    print_line("[INFERENCE]   Status: Ready to participate in parallel inference processing");
  }

  // The reported layers are the announced ones, not the layer_start and layer_end the peer asked
  // for.
  const std::uint32_t start = state.announcement.layer_start;
  const std::uint32_t end = state.announcement.layer_end;
  // An input of 40 bytes is shown whole; one of 120 bytes is shown as its 50-byte prefix plus
  // "...".
  const std::string preview =
      input.size() <= kPreviewBytes ? input : std::string(byte_prefix(input, kPreviewBytes)) + "...";
  // log_text gets preview.size() times kLogTextMaxExpansion bytes, so escaping does not shorten
  // the preview further.
  print_line(fmt::format("[EXECUTE_TASK] Processing on shard {} (layers {}-{}): {}", own, start, end,
                         log_text(preview, preview.size() * corvane::kLogTextMaxExpansion)));

  // Looked up afresh after the loading above; if the shard is still not registered in
  // loaded_shards, the path appears as "unknown" in both the log and the output.
  const auto registered = state.loaded_shards.find(own);
  const std::string path_text =
      registered == state.loaded_shards.end() ? std::string("unknown") : corvane::path_text(registered->second);
  print_line("[INFERENCE] \U0001f680 Using tensor file for parallel inference processing");
  print_line(fmt::format("[INFERENCE]   Local Peer ID: {} | Shard ID: {} | Tensor Path: {}", local, own,
                         log_text(path_text)));
  print_line(fmt::format("[INFERENCE]   Layers: {}-{} | Processing input through shard", start, end));

  JsonMap result;
  // Only shard 0 echoes the raw input in its output; the others report processed activations. The
  // input enters the reply unescaped, since only console lines pass through log_text.
  result["output"] =
      own == 0 ? fmt::format("[Shard {} processed input: '{}' through layers {}-{} using {}]", own, input, start, end,
                             path_text)
               : fmt::format("[Shard {} processed activations through layers {}-{} using {}]", own, start, end,
                             path_text);
  result["shard_id"] = own;
  result["layer_start"] = start;
  result["layer_end"] = end;
  // tokens_generated is max_tokens capped at kFragmentTokenCap: 256 gives 50, 10 gives 10, and an
  // absent value gives 50.
  result["tokens_generated"] = max_tokens ? std::min(*max_tokens, kFragmentTokenCap) : kFragmentTokenCap;
  // For example, a 200-byte input reports 50 + 0.1 × 200 = 70 ms.
  result["processing_time_ms"] = kFragmentBaseMs + kFragmentMsPerByte * static_cast<double>(input.size());
  return {success_reply(local, command, std::move(result)), true};
}

}  // namespace

// Echoing the command name and request id lets the peer pair the reply with its request; the
// result map is moved in rather than copied.
CommandResponse success_reply(std::string_view local_peer_id, const Command& command, JsonMap result) {
  return CommandResponse::success(command.command, command.request_id, local_peer_id, command.from,
                                  std::move(result));
}

CommandResponse error_reply(std::string_view local_peer_id, const Command& command, std::string_view error) {
  return CommandResponse::failure(command.command, command.request_id, local_peer_id, command.from, error);
}

// Comparing the optional with a literal yields false when task_type is missing or not a string, so
// such commands take the single-step path.
bool is_inference_task(const Command& command) {
  return command.command == "EXECUTE_TASK" && text_param(command.params, "task_type") == "ai_inference";
}

// The request is read before params is cleared; in the other order from_command would find nothing
// to read. The command is taken by value so that the cleared copy can be moved into the task.
InferenceTask prepare_inference_task(Command command) {
  InferenceTask task{
      .command = {},
      .model_name = text_param(command.params, "model_name").value_or(""),
      .model_path = text_param(command.params, "model_path"),
      .request = corvane::AIInferenceRequest::from_command(command),
  };
  command.params.clear();
  task.command = std::move(command);
  return task;
}

// The task counts as started before its request is checked, so an unreadable request still raises
// total_requests and is settled at once as failed, leaving active_requests where it was.
std::expected<corvane::AIInferenceRequest, CommandResponse> begin_inference_task(const CommandContext& context,
                                                                                ShardNodeState& state,
                                                                                InferenceTask& task) {
  print_task_start("ai_inference");
  count_task_started(state);
  print_line("[AI_INFERENCE] Request received");
  print_line(fmt::format("[AI_INFERENCE]   model_name: {}", log_text(task.model_name)));
  if (task.model_path) print_line(fmt::format("[AI_INFERENCE]   model_path: {}", log_text(*task.model_path)));
  if (!task.request) {
    count_task_finished(state, false);
    return std::unexpected(error_reply(context.local_peer_id, task.command, task.request.error().text));
  }
  // The request is moved out of the task; finish_inference_task reads only the command and the
  // logged texts, not the request.
  return std::move(*task.request);
}

CommandResponse finish_inference_task(const CommandContext& context, ShardNodeState& state,
                                      const InferenceTask& task, InferenceOutcome outcome) {
  // A failed run settles the count as failed and hands the run's error text to the peer.
  if (!outcome) {
    count_task_finished(state, false);
    return error_reply(context.local_peer_id, task.command, outcome.error().text);
  }
  // Logs only those of the three keys present as strings; the run's model_path is labelled
  // resolved_model_path to tell it apart from the requested path logged when the task began.
  for (const char* key : {"backend", "llama_cli", "model_path"}) {
    const auto it = outcome->find(key);
    if (it == outcome->end() || !it->second.is_string()) continue;
    const std::string_view label = std::string_view(key) == "model_path" ? "resolved_model_path" : key;
    print_line(fmt::format("[AI_INFERENCE]   {}: {}", label, log_text(it->second.get_ref<const std::string&>())));
  }
  // The counters record the success first, then the whole outcome map becomes the reply's result.
  count_task_finished(state, true);
  return success_reply(context.local_peer_id, task.command, std::move(*outcome));
}

// Any type other than "llama_fragment" still counts as started and then failed, so total_requests
// rises while completed_requests does not.
CommandResponse handle_execute_task(const CommandContext& context, ShardNodeState& state, const Command& command) {
  const std::string task_type = task_type_of(command);
  print_task_start(task_type);
  count_task_started(state);
  TaskOutcome outcome =
      task_type == "llama_fragment"
          ? run_llama_fragment(context, state, command)
          : TaskOutcome{error_reply(context.local_peer_id, command, "Unknown task type: " + task_type), false};
  count_task_finished(state, outcome.succeeded);
  return std::move(outcome.reply);
}

CommandResponse handle_load_shard(const CommandContext& context, ShardNodeState& state, const Command& command,
                                  const p2p::PeerId& peer) {
  // A missing or non-unsigned shard_id is refused before anything is loaded or downloaded.
  const auto id = u32_param(command.params, "shard_id");
  if (!id) return error_reply(context.local_peer_id, command, "Missing shard_id parameter");
  print_line(fmt::format("[LOAD_SHARD] Request to load shard {}", *id));

  // A shard already in loaded_shards is not loaded again; the reply gives its recorded path.
  if (const auto it = state.loaded_shards.find(*id); it != state.loaded_shards.end()) {
    JsonMap result;
    result["shard_id"] = *id;
    result["status"] = "already_loaded";
    result["path"] = corvane::path_text(it->second);
    return success_reply(context.local_peer_id, command, std::move(result));
  }

  print_line(fmt::format("[LOAD_SHARD] \U0001f504 Starting shard {} load process...", *id));
  if (auto loaded = state.load_shard_file(*id)) {
    print_line(fmt::format("[LOAD_SHARD] \u2713\u2713\u2713 Shard {} loaded successfully from local directory "
                           "\u2713\u2713\u2713",
                           *id));
    // Only a fresh load sets shard_loaded in the announcement and raises reannounce_pending.
    state.announcement.capabilities.shard_loaded = true;
    state.reannounce_pending = true;
    JsonMap result;
    result["shard_id"] = *id;
    result["status"] = "loaded";
    result["path"] = corvane::path_text(*loaded);
    return success_reply(context.local_peer_id, command, std::move(result));
  }

  print_line(fmt::format("[LOAD_SHARD] \u26a0\ufe0f  Shard {} not found locally", *id));
  // When the shard is not found locally, the peer that sent the command becomes the download's
  // source.
  print_line(fmt::format("[LOAD_SHARD] \U0001f4e5 Starting torrent download from peer {}...", peer.to_string()));
  // The counter is sampled first so that a start that only finds an existing download can be told
  // apart from one that creates a new one.
  const std::uint64_t downloads_before = state.downloads_started;
  // An injected context.start_download replaces the state's own when it is set.
  auto started = context.start_download ? context.start_download(state, *id, peer) : state.start_download(*id, peer);
  if (!started) {
    print_error_line(fmt::format("[LOAD_SHARD] \u274c Failed to start download: {}", log_text(started.error())));
    return error_reply(context.local_peer_id, command, "Failed to start download: " + started.error());
  }
  // Example: downloads_started at 3 before and 4 after means a new download, so download_created
  // is told; still 3 after means an existing one, and no notice is given.
  if (state.downloads_started > downloads_before && context.download_created) {
    context.download_created(*started, peer);
  }
  print_line(fmt::format("[LOAD_SHARD] \u2713 Download initiated (info_hash: {})", log_text(torrent::short_hash(*started))));
  print_line("[LOAD_SHARD]   Watch for progress updates in torrent logs");
  JsonMap result;
  result["shard_id"] = *id;
  result["status"] = "downloading";
  // The reply carries the full info hash; the log line above shows only its short_hash.
  result["info_hash"] = *started;
  return success_reply(context.local_peer_id, command, std::move(result));
}

// Only reads the state; active_requests appears both at the top level and, through the mirrored
// copy, inside capabilities.
CommandResponse handle_get_capabilities(const CommandContext& context, const ShardNodeState& state,
                                        const Command& command) {
  JsonMap result;
  result["shard_id"] = state.shard_id;
  result["layer_start"] = state.announcement.layer_start;
  result["layer_end"] = state.announcement.layer_end;
  result["has_embeddings"] = state.announcement.has_embeddings;
  result["has_output"] = state.announcement.has_output;
  result["active_requests"] = state.active_requests;
  result["capabilities"] = state.announcement.capabilities.to_json_value();
  return success_reply(context.local_peer_id, command, std::move(result));
}

CommandResponse handle_list_files(const CommandContext& context, const ShardNodeState& state,
                                  const Command& command) {
  // The files as they are served now, as the "/torrent/1.0" file list has them.
  const auto files = state.seeded_files->list_files_now();
  JsonMap result;
  result["files"] = list_files_result(files);
  return success_reply(context.local_peer_id, command, std::move(result));
}

// Keeps the input order, one entry per file; reserve sizes the vector once.
std::vector<JsonValue> list_files_result(const std::vector<torrent::TorrentFileInfo>& files) {
  std::vector<JsonValue> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    JsonValue entry = JsonValue::object();
    entry["info_hash"] = file.info_hash;
    entry["filename"] = file.filename;
    entry["size"] = file.size;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessivar
