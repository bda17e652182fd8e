#pragma once

// A peer of ours sends one command to a running node over
// "/json-message/1.0" and waits for the node's answer.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_time.h"
#include "messages/command_protocol.h"
#include "support/quic_node.h"
#include "unit/p2p_swarm/swarm_fixture.h"

namespace testsupport {

// The node's answer; nothing when the exchange fails, nothing arrives within
// `bound` or the answer is no CommandResponse. (The texts are taken by value:
// g++ 12 mishandles temporaries made in a statement that also suspends.)
inline asio::awaitable<std::optional<corvane::CommandResponse>> send_command(
    QuicNode* client, p2p::PeerId node_id, p2p::Multiaddr address, std::string name, std::string params,
    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  corvane::JsonMessage request;
  request.from = client->id().to_string();
  request.message =
      fmt::format(R"({{"command":"{}","request_id":"req-{}","from":"{}","to":null,"timestamp":{},"params":{}}})", name,
                  name, request.from, corvane::unix_seconds_now(), params);
  std::vector<p2p::Multiaddr> hints(1, address);
  const auto id = client->json.send_request(node_id, std::move(request), std::move(hints));
  for (;;) {
    auto event = co_await swarmtest::next_of<JsonEvent>(client->json_events, bound);
    if (!event) co_return std::nullopt;
    if (auto* got = std::get_if<JsonReceived>(&*event); got != nullptr && got->request_id == id) {
      auto parsed = corvane::parse_command_response(got->response.message);
      if (!parsed) co_return std::nullopt;
      co_return std::move(*parsed);
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed != nullptr && failed->request_id == id) {
      co_return std::nullopt;
    }
  }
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
