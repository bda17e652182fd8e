#pragma once

// The shard node's four commands: "EXECUTE_TASK" (a simulated pipeline
// fragment or an inference run), "LOAD_SHARD", "GET_CAPABILITIES" and
// "LIST_FILES". Each handler runs with the node state's write lock held by
// the intake, reads and changes the state, and returns exactly one reply
// built by the reply rule: `from` the local peer id text, `to` the command's
// own `from`. An "ai_inference" task is the one that waits: it is handled in
// two steps under the lock, its start and its end, and the llama-cli run
// between them holds no lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/ai_inference_handler.h"
#include "messages/command_protocol.h"
#include "base/environment.h"
#include "json/value.h"
#include "p2p/identity/peer_id.h"
#include "tessivar/ai_inference_async.h"
#include "tessivar/node_state_lock.h"
#include "torrent/message.h"

namespace tessivar {

// Starts fetching shard-<shard_id>.gguf from `source` and returns the
// download's info hash (64 lowercase hexadecimal characters), or the reason
// it could not start. Called with the write lock held; it only records the
// download, the transfer itself runs in the event loop.
using StartDownload = std::function<std::expected<std::string, std::string>(
    ShardNodeState& state, std::uint32_t shard_id, const p2p::PeerId& source)>;

// Told of a download that "LOAD_SHARD" has just created or restarted (not of one
// left under way), with its info hash and source, while the lock is still held.
using DownloadCreated = std::function<void(const std::string& info_hash, const p2p::PeerId& source)>;

// What the command handling needs besides the command: the shared state and
// the node's fixed surroundings. Built once by the program.
struct CommandContext {
  SharedNodeState state;
  // The node's own peer id as text: `from` of every reply.
  std::string local_peer_id;
  // Where peer-named model files may be found, and the bounds of a run.
  corvane::InferenceConfig inference{};
  // The environment the inference routine consults (LLAMA_CPP_CLI,
  // LLAMA_GGUF_PATH, PATH).
  corvane::Environment environment{};
  // Stands in for ShardNodeState::start_download when set.
  StartDownload start_download{};
  // The program asks the new download's source once the lock is free.
  DownloadCreated download_created{};
};

// Replies by the reply rule.
corvane::CommandResponse success_reply(std::string_view local_peer_id, const corvane::Command& command,
                                       corvane::JsonMap result);
corvane::CommandResponse error_reply(std::string_view local_peer_id, const corvane::Command& command,
                                     std::string_view error);

// "EXECUTE_TASK" with task type "ai_inference": the one command that waits
// for a run, so that it takes its turn after the one before it.
bool is_inference_task(const corvane::Command& command);

// An "ai_inference" task as it waits for its turn and runs: the command
// without its parameters, what the log shows of them, and the request read
// from them. It holds nothing beyond texts the command carried.
struct InferenceTask {
  corvane::Command command;  // `params` emptied
  std::string model_name;
  std::optional<std::string> model_path;
  std::expected<corvane::AIInferenceRequest, corvane::InferenceError> request;
};

InferenceTask prepare_inference_task(corvane::Command command);

// The start of an "ai_inference" task, under the write lock: prints its
// first lines and counts it as active. Gives the reply when the task ended
// here (its request could not be read); otherwise the request to run, with
// no lock held, before finish_inference_task.
std::expected<corvane::AIInferenceRequest, corvane::CommandResponse> begin_inference_task(
    const CommandContext& context, ShardNodeState& state, InferenceTask& task);

// The end of a task begun above, under the write lock, with the run's outcome.
corvane::CommandResponse finish_inference_task(const CommandContext& context, ShardNodeState& state,
                                               const InferenceTask& task, InferenceOutcome outcome);

// "EXECUTE_TASK" of any task type but "ai_inference", which goes through the
// two steps above.
corvane::CommandResponse handle_execute_task(const CommandContext& context, ShardNodeState& state,
                                             const corvane::Command& command);

corvane::CommandResponse handle_load_shard(const CommandContext& context, ShardNodeState& state,
                                           const corvane::Command& command, const p2p::PeerId& peer);

corvane::CommandResponse handle_get_capabilities(const CommandContext& context, const ShardNodeState& state,
                                                 const corvane::Command& command);

corvane::CommandResponse handle_list_files(const CommandContext& context, const ShardNodeState& state,
                                           const corvane::Command& command);

// One object per file, in the given order, each with "filename", "info_hash"
// and "size".
std::vector<corvane::JsonValue> list_files_result(const std::vector<torrent::TorrentFileInfo>& files);

}  // namespace tessivar
