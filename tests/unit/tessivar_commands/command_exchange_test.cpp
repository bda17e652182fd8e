// Commands over a real "/json-message/1.0" exchange between two swarms on the
// in-memory network: the client writes a JsonMessage, the node's loop hands
// the inbound request to the intake, and the reply comes back on the stream.

#include <gtest/gtest.h>

#include "command_fixture.h"
#include <asio/experimental/awaitable_operators.hpp>

#include "codec/message_codec.h"
#include "p2p/request_response/request_response.h"
#include "support/co_assert.h"
#include "support/run_until_done.h"
#include "unit/p2p_swarm/swarm_fixture.h"

namespace {

using namespace std::chrono_literals;
using commandtest::command_text;
using commandtest::CommandNode;
using corvane::JsonCodec;
using corvane::JsonMessage;
using swarmtest::next_of;

using Event = p2p::RequestResponseEvent<JsonCodec>;
using Inbound = p2p::InboundRequest<JsonMessage, JsonMessage>;
using Received = p2p::ResponseReceived<JsonMessage>;

// A swarm node on the in-memory network that speaks "/json-message/1.0" with the given request
// settings; the client and the serving node are both built this way.
struct JsonNode : swarmtest::CodecNode<JsonCodec> {
  JsonNode(asio::any_io_executor ex, p2p::MemoryNetwork& net, p2p::RequestResponseConfig config)
      : CodecNode(ex, net, "/json-message/1.0", config) {}
};

// The node's side: hands the next inbound request to the intake.
asio::awaitable<bool> serve_one(JsonNode* node, const tessivar::CommandContext* context) {
  auto in = co_await next_of<Inbound>(node->rr_events);
  // An empty result means the event stream ended before any inbound request arrived, and that is
  // reported as false.
  if (!in) co_return false;
  // The handler answers on in->channel, so the reply goes back on the stream the request arrived
  // on.
  co_await tessivar::handle_command_request(*context, std::move(in->peer), std::move(in->request),
                                            std::move(in->channel));
  co_return true;
}

struct Outcome {
  std::optional<JsonMessage> reply;
  bool failed = false;
};

// The client's side: one request, then its answer or its failure.
asio::awaitable<Outcome> ask(JsonNode* client, JsonNode* node, p2p::Multiaddr address, std::string text) {
  auto message = JsonMessage::create("client-7", std::move(text));
  // The request is dialled at the node's listening address, and its id is used below to pick out
  // this request's outcome.
  const auto id = client->rr.send_request(node->keys.peer_id(), std::move(message),
                                          std::vector<p2p::Multiaddr>(1, address));
  for (;;) {
    auto event = co_await next_of<Event>(client->rr_events);
    // The event stream ended with neither a reply nor a failure, so reply is empty and failed
    // stays false.
    if (!event) co_return Outcome{};
    // Events about other request ids, and events of other kinds, are skipped until one about this
    // request arrives.
    if (auto* got = std::get_if<Received>(&*event); got != nullptr && got->request_id == id) {
      co_return Outcome{std::move(got->response), false};
    }
    if (auto* failed = std::get_if<p2p::OutboundRequestFailed>(&*event); failed != nullptr && failed->request_id == id) {
      co_return Outcome{std::nullopt, true};
    }
  }
}

asio::awaitable<void> exchange(asio::any_io_executor ex, CommandNode* setup, std::vector<std::string> texts,
                               std::chrono::milliseconds timeout, std::vector<Outcome>* outcomes) {
  p2p::MemoryNetwork net;
  p2p::RequestResponseConfig config;
  config.request_timeout = timeout;
  JsonNode client(ex, net, config), node(ex, net, config);
  const auto address = node.listen();
  // The state was built beforehand; the replies come from this swarm's id.
  setup->local = node.keys.peer_id();
  setup->sender = client.keys.peer_id();
  setup->context.local_peer_id = setup->local.to_string();
  for (auto& text : texts) {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs the client's request and the node's serving side together and waits
    // until both finish, so the node keeps serving even after the client has given up.
    auto both = co_await (ask(&client, &node, address, text) && serve_one(&node, &setup->context));
    // serve_one returns false only when no inbound request reached the node.
    EXPECT_TRUE(std::get<1>(both));
    outcomes->push_back(std::move(std::get<0>(both)));
  }
}

TEST(CommandExchange, ACommandIsAnsweredOnItsStream) {
  CommandNode setup(1);
  setup.scratch.file("shards/shard-1.gguf");
  setup.start();
  std::vector<Outcome> outcomes;
  // Shard 1's file exists, so LOAD_SHARD should report it as loaded, while NOPE is not a known
  // command.
  const std::vector<std::string> texts = {command_text("LOAD_SHARD", R"({"shard_id":1})"), command_text("NOPE")};
  testing::internal::CaptureStdout();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return exchange(ex, &setup, texts, 10s, &outcomes); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].reply.has_value());
  EXPECT_EQ(outcomes[0].reply->from, setup.local.to_string());
  const auto loaded = corvane::parse_command_response(outcomes[0].reply->message);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->result->at("status"), "loaded");
  // The command's "to" is the sender name the client put in the JsonMessage, not a peer id.
  EXPECT_EQ(loaded->to, "client-7");
  const auto unknown = corvane::parse_command_response(outcomes[1].reply->message);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->error, "Unknown command: NOPE");
  // The node's log names the client's transport peer id, not the name carried inside the message.
  EXPECT_NE(out.find("[REQUEST] \U0001f4e5 Received message from peer: " + setup.sender.to_string()), std::string::npos);
}

// An answer that takes longer than the exchange's time limit finds the
// exchange closed: the failure is logged, the state keeps what the handler
// did, and the next command is served normally.
TEST(CommandExchange, AnAnswerAfterTheTimeLimitIsLoggedAsNotSent) {
  // The client gives up after 500 ms (request_timeout), but the handler's time limit is 2 s, so
  // the handler is still working when the exchange closes.
  CommandNode setup(1, "sleep");
  setup.limits.time_limit = 2s;
  setup.scratch.file("models_cache/llama-8b.gguf");
  setup.start();
  std::vector<Outcome> outcomes;
  const std::vector<std::string> texts = {
      command_text("EXECUTE_TASK", R"({"task_type":"ai_inference","model_name":"llama-8b","input_data":"hi"})"),
      command_text("GET_CAPABILITIES")};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  testsupport::run_until_done(
      [&](asio::any_io_executor ex) { return exchange(ex, &setup, texts, 500ms, &outcomes); });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].failed);
  // The failed reply send is reported on stderr, while the command's other logs go to stdout.
  EXPECT_NE(err.find("[RESPONSE] \u274c Failed to send response: JsonMessage { from: "), std::string::npos) << err;
  ASSERT_TRUE(outcomes[1].reply.has_value());
  const auto caps = corvane::parse_command_response(outcomes[1].reply->message);
  ASSERT_TRUE(caps.has_value());
  // The timed-out EXECUTE_TASK has finished by the time GET_CAPABILITIES is served, so none is
  // active, yet it still counts in total_requests.
  EXPECT_EQ(caps->result->at("active_requests"), 0u);
  EXPECT_EQ(setup.state().total_requests, 1u);
  EXPECT_NE(out.find("Requests: 0/"), std::string::npos);
}

}  // namespace
