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

constexpr std::size_t kOutputPreviewCharacters = 200;
// Escaped, a character takes at most 12 bytes (an ill-formed sequence of
// three bytes as \xNN each): the preview is never cut further.
constexpr std::size_t kOutputPreviewLogBytes = kOutputPreviewCharacters * 12;
// The message a peer sent, as much as the operator needs to recognise it;
// the rest of its lines show the command's fields.
constexpr std::size_t kMessageLogBytes = 2048;
constexpr std::string_view kProtocol = "JSON_COMMAND";

// Each key with its JSON value, as the reply would write it.
std::string params_text(const corvane::JsonMap& params) {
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
  return channel.send(JsonMessage::create(context.local_peer_id, corvane::json::write(reply)));
}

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

// The commands answered without waiting.
CommandResponse dispatch_at_once(const CommandContext& context, ShardNodeState& state, const Command& command,
                                 const p2p::PeerId& peer) {
  if (command.command == "LOAD_SHARD") return handle_load_shard(context, state, command, peer);
  if (command.command == "GET_CAPABILITIES") return handle_get_capabilities(context, state, command);
  if (command.command == "LIST_FILES") return handle_list_files(context, state, command);
  return error_reply(context.local_peer_id, command, "Unknown command: " + command.command);
}

}  // namespace

asio::awaitable<void> handle_command_request(const CommandContext& context, p2p::PeerId peer, JsonMessage request,
                                             CommandReplyChannel channel) {
  const std::string peer_text = peer.to_string();
  print_line("");
  print_line(rule_line("REQUEST"));
  print_line(fmt::format("[REQUEST] \U0001f4e5 Received message from peer: {}", peer_text));
  print_line(fmt::format("[REQUEST] Message: {}", log_text(request.message, kMessageLogBytes)));
  print_line(rule_line("REQUEST"));
  print_line("");

  auto parsed = corvane::parse_command(request.message);
  if (!parsed) {
    // Dropping the channel ends the exchange without an answer.
    print_error_line(fmt::format("[REQUEST] \u274c Failed to parse command JSON: {}",
                                 log_text(request.message, kMessageLogBytes)));
    co_return;
  }
  const Command command = std::move(*parsed);
  print_line(fmt::format("[COMMAND] \u2713 Parsed command: {}", log_text(command.command)));
  print_line(fmt::format("[COMMAND]   Request ID: {}", log_text(command.request_id)));
  print_line(fmt::format("[COMMAND]   From: {} \u2192 To: {}", log_text(command.from), peer_text));
  print_line(fmt::format("[COMMAND]   Params: {}", log_text(params_text(command.params))));

  corvane::log_transaction_started(kProtocol, command.command, command.request_id, command.from, peer_text);

  if (auto valid = corvane::validate_command(command); !valid) {
    const std::string reason = corvane::display_text(valid.error());
    print_error_line(fmt::format("[COMMAND] \u2717 Validation failed: {}", log_text(reason)));
    const std::string error = "Input validation failed: " + reason;
    corvane::log_transaction_failed(kProtocol, command.command, command.request_id, command.from, peer_text, error);
    const CommandResponse reply = error_reply(context.local_peer_id, command, error);
    if (auto sent = send_reply(context, reply, channel); !sent) {
      print_error_line(
          fmt::format("[COMMAND] Failed to send validation error response: {}", corvane::debug_text(sent.error())));
    }
    co_return;
  }
  print_line("[COMMAND] \u2713 Validation passed");

  auto locked = co_await context.state->write();
  CommandResponse reply = co_await dispatch_command(context, *locked, command, peer);
  send_command_response(context, *locked, command, peer, std::move(reply), channel);
}

asio::awaitable<CommandResponse> dispatch_command(const CommandContext& context, ShardNodeState& state,
                                                  const Command& command, const p2p::PeerId& peer) {
  // Decided before any suspension: the comparisons stay out of the
  // statements that co_await.
  const bool execute = command.command == "EXECUTE_TASK";
  if (execute) {
    CommandResponse reply = co_await handle_execute_task(context, state, command);
    co_return reply;
  }
  co_return dispatch_at_once(context, state, command, peer);
}

void send_command_response(const CommandContext& context, const ShardNodeState& state, const Command& command,
                           const p2p::PeerId& peer, CommandResponse reply, CommandReplyChannel& channel) {
  print_response_block(command, peer, reply);
  const std::string status =
      fmt::format("Shard {} (layers {}-{}) | Requests: {}/{} active, {}/{} total", state.shard_id,
                  state.announcement.layer_start, state.announcement.layer_end, state.active_requests,
                  state.announcement.capabilities.max_concurrent, state.completed_requests, state.total_requests);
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
