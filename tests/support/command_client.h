#pragma once

// A peer of ours sends one command (or any message) to a running node over
// "/json-message/1.0" and waits for the node's answer.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unix_time.h"
#include "messages/command_protocol.h"
#include "support/quic_node.h"
#include "unit/p2p_swarm/swarm_fixture.h"

namespace testsupport {

// The node's answer to one message of ours, `text` as it is; nothing when
// the exchange fails or nothing arrives within `bound`.
inline asio::awaitable<std::optional<corvane::JsonMessage>> send_message(
    QuicNode* client, p2p::PeerId node_id, p2p::Multiaddr address, std::string text,
    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  corvane::JsonMessage request;
  request.from = client->id().to_string();
  request.message = std::move(text);
  std::vector<p2p::Multiaddr> hints(1, address);
  const auto id = client->json.send_request(node_id, std::move(request), std::move(hints));
  for (;;) {
    auto event = co_await swarmtest::next_of<JsonEvent>(client->json_events, bound);
    if (!event) co_return std::nullopt;
    if (auto* got = std::get_if<JsonReceived>(&*event); got != nullptr && got->request_id == id) {
      co_return std::move(got->response);
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed != nullptr && failed->request_id == id) {
      co_return std::nullopt;
    }
  }
}

// A command of ours as its text: `name` with `params` (JSON), its request id
// made from the name.
inline std::string command_json(const QuicNode& client, std::string_view name, std::string_view params) {
  return fmt::format(R"({{"command":"{}","request_id":"req-{}","from":"{}","to":null,"timestamp":{},"params":{}}})",
                     name, name, client.id().to_string(), corvane::unix_seconds_now(), params);
}

// The node's answer to one command; nothing when the exchange fails, nothing
// arrives within `bound` or the answer is no CommandResponse. (The texts are
// taken by value: g++ 12 mishandles temporaries made in a statement that
// also suspends.)
inline asio::awaitable<std::optional<corvane::CommandResponse>> send_command(
    QuicNode* client, p2p::PeerId node_id, p2p::Multiaddr address, std::string name, std::string params,
    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  std::string text = command_json(*client, name, params);
  auto answer = co_await send_message(client, std::move(node_id), std::move(address), std::move(text), bound);
  if (!answer) co_return std::nullopt;
  auto parsed = corvane::parse_command_response(answer->message);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// The same from a client made for this one command.
inline asio::awaitable<std::optional<corvane::CommandResponse>> send_one_command(asio::any_io_executor ex,
                                                                                 p2p::PeerId node_id,
                                                                                 p2p::Multiaddr address,
                                                                                 std::string name, std::string params) {
  QuicNode client(ex);
  client.listen();
  co_return co_await send_command(&client, std::move(node_id), std::move(address), std::move(name), std::move(params));
}

}  // namespace testsupport
