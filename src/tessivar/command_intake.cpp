/*
 * Takes in a peer's JSON command message, logs it, parses and validates it, and routes it to the
 * handlers under the node state's write lock, then sends one reply on the exchange's channel, or
 * none when parsing fails. Ordinary commands are answered in one lock section by answer_command,
 * which dispatches and sends before the guard is released. An "ai_inference" task instead takes
 * the lock twice, in begin_inference_command and finish_inference_command, and awaits
 * run_ai_inference_async between them with the lock free. Refusals and send failures are logged,
 * and sends are not retried.
 */
#include "tessivar/command_intake.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "messages/command_validation.h"
#include "console/console_line.h"
#include "json/json.h"
#include "console/log_text.h"
#include "console/protocol_logging.h"
#include "tessivar/command_text.h"
#include "tessivar/console_block.h"

namespace tessivar {

namespace {

using corvane::Command;
using corvane::CommandResponse;
using corvane::JsonMessage;
using corvane::log_text;
using corvane::print_error_line;
using corvane::print_line;

// The output preview is cut by characters through first_characters, not by bytes.
constexpr std::size_t kOutputPreviewCharacters = 200;
// Escaped, a character takes at most 12 bytes (an ill-formed sequence of
// three bytes as \xNN each): the preview is never cut further.
constexpr std::size_t kOutputPreviewLogBytes = kOutputPreviewCharacters * 12;
// The message a peer sent, as much as the operator needs to recognise it;
// the rest of its lines show the command's fields.
constexpr std::size_t kMessageLogBytes = 2048;
// The protocol label under which the transaction log records each command's start and failure.
constexpr std::string_view kProtocol = "JSON_COMMAND";

// Each key with its JSON value, as the reply would write it.
std::string params_text(const corvane::JsonMap& params) {
  // Keys are written raw and values as JSON, e.g. {"shard_id": 3, "task_type": "llama_fragment"};
  // log_text escapes the whole text only when it is printed. out.size() > 1 tells whether an entry
  // already follows the opening brace.
  std::string out = "{";
  for (const auto& [key, value] : params) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", key, corvane::json::write(value));
  }
  return out + "}";
}

// The reply as the wire carries it: its compact JSON inside a new message
// from this node. Gives the message back when the exchange has ended.
std::expected<void, JsonMessage> send_reply(const CommandContext& context, const CommandResponse& reply,
                                            CommandReplyChannel& channel) {
  // On failure the unsent message comes back, so callers can show it with debug_text.
  return channel.send(JsonMessage::create(context.local_peer_id, corvane::json::write(reply)));
}

// Lists the result's keys rather than its values, and previews only an "output" that is a string.
void print_response_block(const Command& command, const p2p::PeerId& peer, const CommandResponse& reply) {
  print_line("");
  print_line(rule_line("RESPONSE"));
  print_line(fmt::format("[RESPONSE] \U0001f4e4 Sending response to peer: {}", peer.to_string()));
  print_line(fmt::format("[RESPONSE]   Command: {}", log_text(command.command)));
  print_line(fmt::format("[RESPONSE]   Request ID: {}", log_text(command.request_id)));
  print_line(fmt::format("[RESPONSE]   Status: {}", corvane::debug_text(reply.status)));
  if (reply.result) {
    std::string keys;
    for (const auto& [key, value] : *reply.result) {
      if (!keys.empty()) keys += ", ";
      // Each key is escaped through log_text on its own before joining, so a key holding quotes or
      // control characters cannot break the list.
      keys += fmt::format("\"{}\"", log_text(key));
    }
    print_line(fmt::format("[RESPONSE]   Result keys: [{}]", keys));
    if (const auto it = reply.result->find("output"); it != reply.result->end() && it->second.is_string()) {
      const auto preview = first_characters(it->second.get_ref<const std::string&>(), kOutputPreviewCharacters);
      print_line(
          fmt::format("[RESPONSE]   Output (first 200 chars): {}", log_text(preview, kOutputPreviewLogBytes)));
    }
  }
  if (reply.error) print_line(fmt::format("[RESPONSE]   Error: {}", log_text(*reply.error)));
}

}  // namespace

std::optional<AcceptedCommand> receive_command(const CommandContext& context, p2p::PeerId peer,
                                               const JsonMessage& request, CommandReplyChannel channel) {
  const std::string peer_text = peer.to_string();
  print_line("");
  print_line(rule_line("REQUEST"));
  print_line(fmt::format("[REQUEST] \U0001f4e5 Received message from peer: {}", peer_text));
  // The raw message is logged, capped at kMessageLogBytes, before any parsing, so even unparsable
  // input appears.
  print_line(fmt::format("[REQUEST] Message: {}", log_text(request.message, kMessageLogBytes)));
  print_line(rule_line("REQUEST"));
  print_line("");

  auto parsed = corvane::parse_command(request.message);
  if (!parsed) {
    // Dropping the channel ends the exchange without an answer.
    print_error_line(fmt::format("[REQUEST] \u274c Failed to parse command JSON: {}",
                                 log_text(request.message, kMessageLogBytes)));
    return std::nullopt;
  }
  Command command = std::move(*parsed);
  print_line(fmt::format("[COMMAND] \u2713 Parsed command: {}", log_text(command.command)));
  print_line(fmt::format("[COMMAND]   Request ID: {}", log_text(command.request_id)));
  print_line(fmt::format("[COMMAND]   From: {} \u2192 To: {}", log_text(command.from), peer_text));
  print_line(fmt::format("[COMMAND]   Params: {}", log_text(params_text(command.params))));

  // The transaction is logged as started before validation, so a refusal below can be recorded as
  // its failure through log_command_failed.
  corvane::log_transaction_started(kProtocol, command.command, command.request_id, command.from, peer_text);

  // A failed validation gets an error reply through refuse_command, and nullopt tells the caller
  // to stop.
  if (auto valid = corvane::validate_command(command); !valid) {
    const std::string reason = corvane::display_text(valid.error());
    print_error_line(fmt::format("[COMMAND] \u2717 Validation failed: {}", log_text(reason)));
    refuse_command(context, command, peer, "Input validation failed: " + reason, "validation error", channel);
    return std::nullopt;
  }
  print_line("[COMMAND] \u2713 Validation passed");
  // The command, peer and channel move into the accepted command; the caller owns the channel from
  // here on.
  return AcceptedCommand{std::move(command), std::move(peer), std::move(channel)};
}

// Logs the failure before building the reply; a failed send is only logged, with `what` naming the
// kind of reply in that line.
void refuse_command(const CommandContext& context, const Command& command, const p2p::PeerId& peer,
                    const std::string& error, std::string_view what, CommandReplyChannel& channel) {
  log_command_failed(command, peer, error);
  const CommandResponse reply = error_reply(context.local_peer_id, command, error);
  if (auto sent = send_reply(context, reply, channel); !sent) {
    print_error_line(
        fmt::format("[COMMAND] Failed to send {} response: {}", what, corvane::debug_text(sent.error())));
  }
}

void log_command_failed(const Command& command, const p2p::PeerId& peer, const std::string& error) {
  corvane::log_transaction_failed(kProtocol, command.command, command.request_id, command.from, peer.to_string(),
                                  error);
}

// The write guard lives until the coroutine ends, so dispatching, the status read and the send all
// happen under one lock hold.
asio::awaitable<void> answer_command(const CommandContext& context, AcceptedCommand& accepted) {
  auto locked = co_await context.state->write();
  CommandResponse reply = dispatch_command(context, *locked, accepted.command, accepted.peer);
  send_command_response(context, *locked, accepted.command, accepted.peer, std::move(reply), accepted.channel);
}

// bytes records the request message's size in bytes, taken by the caller before the command is
// moved.
InferenceCommand inference_command(AcceptedCommand accepted, std::size_t bytes) {
  return InferenceCommand{prepare_inference_task(std::move(accepted.command)), std::move(accepted.peer),
                          std::move(accepted.channel), bytes};
}

// The guard is released when this coroutine returns, so the request it gives back runs with no
// lock held. When the task ends at its start, the reply is sent here and nullopt stops the caller.
asio::awaitable<std::optional<corvane::AIInferenceRequest>> begin_inference_command(const CommandContext& context,
                                                                                   InferenceCommand& command) {
  auto locked = co_await context.state->write();
  auto begun = begin_inference_task(context, *locked, command.task);
  if (begun) co_return std::move(*begun);
  send_command_response(context, *locked, command.task.command, command.peer, std::move(begun.error()),
                        command.channel);
  co_return std::nullopt;
}

asio::awaitable<void> finish_inference_command(const CommandContext& context, InferenceCommand& command,
                                               InferenceOutcome outcome) {
  // The lock is taken again for the end; the state may have changed during the run, and the status
  // line shows it as it is now.
  auto locked = co_await context.state->write();
  CommandResponse reply = finish_inference_task(context, *locked, command.task, std::move(outcome));
  send_command_response(context, *locked, command.task.command, command.peer, std::move(reply), command.channel);
}

asio::awaitable<void> handle_command_request(const CommandContext& context, p2p::PeerId peer, JsonMessage request,
                                             CommandReplyChannel channel) {
  // Parse failures and refusals are already handled inside receive_command, so nullopt just ends
  // the exchange here.
  auto accepted = receive_command(context, std::move(peer), request, std::move(channel));
  if (!accepted) co_return;
  if (!is_inference_task(accepted->command)) {
    co_await answer_command(context, *accepted);
    co_return;
  }
  InferenceCommand command = inference_command(std::move(*accepted), request.message.size());
  auto run = co_await begin_inference_command(context, command);
  if (!run) co_return;
  // No lock is held across this await, so other commands can be answered while the run lasts.
  InferenceOutcome outcome = co_await run_ai_inference_async(std::move(*run), context.inference, context.environment);
  co_await finish_inference_command(context, command, std::move(outcome));
}

CommandResponse dispatch_command(const CommandContext& context, ShardNodeState& state, const Command& command,
                                 const p2p::PeerId& peer) {
  // Command names are compared exactly; any other name, a lowercase one included, gets an "Unknown
  // command" error reply.
  if (command.command == "EXECUTE_TASK") return handle_execute_task(context, state, command);
  if (command.command == "LOAD_SHARD") return handle_load_shard(context, state, command, peer);
  if (command.command == "GET_CAPABILITIES") return handle_get_capabilities(context, state, command);
  if (command.command == "LIST_FILES") return handle_list_files(context, state, command);
  return error_reply(context.local_peer_id, command, "Unknown command: " + command.command);
}

void send_command_response(const CommandContext& context, const ShardNodeState& state, const Command& command,
                           const p2p::PeerId& peer, CommandResponse reply, CommandReplyChannel& channel) {
  print_response_block(command, peer, reply);
  // The status line is built from the state before sending but printed last, e.g. "Shard 2 (layers
  // 8-15) | Requests: 1/4 active, 5/7 total", where the second pair is completed over total.
  const std::string status =
      fmt::format("Shard {} (layers {}-{}) | Requests: {}/{} active, {}/{} total", state.shard_id,
                  state.announcement.layer_start, state.announcement.layer_end, state.active_requests,
                  state.announcement.capabilities.max_concurrent, state.completed_requests, state.total_requests);
  // A send failure is logged and not retried.
  if (auto sent = send_reply(context, reply, channel)) {
    print_line("[RESPONSE] \u2713 Response sent successfully");
  } else {
    print_error_line(fmt::format("[RESPONSE] \u274c Failed to send response: {}", corvane::debug_text(sent.error())));
  }
  print_line(rule_line("RESPONSE"));
  print_line("");
  print_line("[STATUS] " + status);
}

}  // namespace tessivar
