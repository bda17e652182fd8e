#pragma once

// The shard node's side of "/json-message/1.0": from an inbound request, as
// the event loop hands it over, to the reply sent back on the same exchange.
// The request's text is parsed as a Command (text that is not one is logged
// and left unanswered) and validated (a rejected command is answered at once,
// without the lock). A command is then run under the node state's write
// lock, which is held until the reply has been handed over and the status
// line printed, except for an inference task: its start and its end are each
// made under the lock, and the llama-cli run between them holds none. The
// event loop decides when an inference task takes its turn (InferenceQueue).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "messages/command_protocol.h"
#include "messages/message.h"
#include "p2p/identity/peer_id.h"
#include "p2p/request_response/response_channel.h"
#include "tessivar/command_execution.h"

namespace tessivar {

using CommandReplyChannel = p2p::ResponseChannel<corvane::JsonMessage>;

// A command that passed validation, with the exchange its answer goes to.
struct AcceptedCommand {
  corvane::Command command;
  p2p::PeerId peer;
  CommandReplyChannel channel;
};

// An inference task from the moment it is accepted until it is answered.
struct InferenceCommand {
  InferenceTask task;
  p2p::PeerId peer;
  CommandReplyChannel channel;
  // The size of the request's text, which bounds what the task holds.
  std::size_t bytes = 0;
};

// Logs the request, parses and logs the command, starts its transaction and
// validates it. A command that is not one or is rejected ends here (the
// rejected one answered); an accepted one is given back to be run.
std::optional<AcceptedCommand> receive_command(const CommandContext& context, p2p::PeerId peer,
                                               const corvane::JsonMessage& request, CommandReplyChannel channel);

// Runs an accepted command that is not an inference task under the write
// lock and answers it.
asio::awaitable<void> answer_command(const CommandContext& context, AcceptedCommand& accepted);

// An accepted inference task, its parameters read into what the run needs;
// `bytes` is the size of the request's text.
InferenceCommand inference_command(AcceptedCommand accepted, std::size_t bytes);

// The start of an inference task when its turn comes, under the write lock:
// the request to run with no lock held, or nothing when the task has already
// been answered (its request could not be read).
asio::awaitable<std::optional<corvane::AIInferenceRequest>> begin_inference_command(const CommandContext& context,
                                                                                   InferenceCommand& command);

// The end of a task begun above, with the run's outcome, under the write
// lock: its last lines, the counters, the response block, the reply and the
// status line.
asio::awaitable<void> finish_inference_command(const CommandContext& context, InferenceCommand& command,
                                               InferenceOutcome outcome);

// Answers a command at once with an error, without the lock and without a
// response block or status line, as a rejected one is; `what` names the
// answer in the line printed should the send fail.
void refuse_command(const CommandContext& context, const corvane::Command& command, const p2p::PeerId& peer,
                    const std::string& error, std::string_view what, CommandReplyChannel& channel);

// Ends the transaction of a command that is not answered as usual with a
// failure line naming `error`.
void log_command_failed(const corvane::Command& command, const p2p::PeerId& peer, const std::string& error);

// The whole handling of one inbound request from `peer`, an inference run
// included (run at once, as its own turn). Never fails: every failure is
// logged and ends the handling of this request only. `context` must outlive
// the call.
asio::awaitable<void> handle_command_request(const CommandContext& context, p2p::PeerId peer,
                                             corvane::JsonMessage request, CommandReplyChannel channel);

// Runs the handler the command's name selects (byte for byte); any other
// name is answered "Unknown command: <name>". Called with the write lock
// held, for any command but an inference task.
corvane::CommandResponse dispatch_command(const CommandContext& context, ShardNodeState& state,
                                          const corvane::Command& command, const p2p::PeerId& peer);

// Prints the response block, sends the reply once and prints the status
// line. Called with the write lock still held.
void send_command_response(const CommandContext& context, const ShardNodeState& state,
                           const corvane::Command& command, const p2p::PeerId& peer,
                           corvane::CommandResponse reply, CommandReplyChannel& channel);

}  // namespace tessivar
