#pragma once

// The shard node's side of "/json-message/1.0": from an inbound request, as
// the event loop hands it over, to the reply sent back on the same exchange.
// The request's text is parsed as a Command (text that is not one is logged
// and left unanswered), validated (a rejected command is answered at once,
// without the lock), then run under the node state's write lock, which is
// held until the reply has been handed over and the status line printed. The
// event loop awaits each request in turn, so commands run one at a time.

#include <asio/awaitable.hpp>

#include "messages/command_protocol.h"
#include "messages/message.h"
#include "p2p/identity/peer_id.h"
#include "p2p/request_response/response_channel.h"
#include "tessivar/command_execution.h"

namespace tessivar {

using CommandReplyChannel = p2p::ResponseChannel<corvane::JsonMessage>;

// The event loop's entry for one inbound request from `peer`. Never fails:
// every failure is logged and ends the handling of this request only.
// `context` must outlive the call.
asio::awaitable<void> handle_command_request(const CommandContext& context, p2p::PeerId peer,
                                             corvane::JsonMessage request, CommandReplyChannel channel);

// Runs the handler the command's name selects (byte for byte); any other
// name is answered "Unknown command: <name>". Called with the write lock held.
asio::awaitable<corvane::CommandResponse> dispatch_command(const CommandContext& context, ShardNodeState& state,
                                                           const corvane::Command& command,
                                                           const p2p::PeerId& peer);

// Prints the response block, sends the reply once and prints the status
// line. Called with the write lock still held.
void send_command_response(const CommandContext& context, const ShardNodeState& state,
                           const corvane::Command& command, const p2p::PeerId& peer,
                           corvane::CommandResponse reply, CommandReplyChannel& channel);

}  // namespace tessivar
