#pragma once

// A shard node's command handling laid out in a scratch directory: the node
// state (shards directory "shards", model cache "models_cache", llama-cli
// stand-in under "bin" when asked for), its command context, and a way to
// hand it one request through a real reply channel while capturing what it
// prints.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "messages/command_protocol.h"
#include "json/json.h"
#include "messages/message.h"
#include "p2p/identity/keypair.h"
#include "support/run_async.h"
#include "tessivar/command_intake.h"
#include "unit/inference/scratch_dir.h"

namespace commandtest {

inline p2p::PeerId peer_from_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return p2p::Keypair::from_seed(seed).peer_id();
}

inline std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The JSON text of a command sent by "client-7".
inline std::string command_text(std::string_view name, std::string_view params = "{}",
                                std::string_view request_id = "req-1") {
  return fmt::format(R"({{"command":"{}","request_id":"{}","from":"client-7","to":null,"timestamp":{},"params":{}}})",
                     name, request_id, now_seconds(), params);
}

// What one request produced.
struct Exchange {
  std::optional<corvane::JsonMessage> reply;  // the message handed to the channel
  std::string out;
  std::string err;

  corvane::CommandResponse response() const {
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    auto parsed = corvane::parse_command_response(reply->message);
    EXPECT_TRUE(parsed.has_value()) << reply->message;
    return parsed ? *parsed : corvane::CommandResponse{};
  }
  bool printed(std::string_view line) const { return out.find(std::string(line) + "\n") != std::string::npos; }
  bool printed_error(std::string_view line) const {
    return err.find(std::string(line) + "\n") != std::string::npos;
  }
};

inline asio::awaitable<std::optional<corvane::JsonMessage>> exchange_once(asio::any_io_executor executor,
                                                                          const tessivar::CommandContext* context,
                                                                          p2p::PeerId sender, std::string text,
                                                                          bool closed) {
  auto slot = std::make_shared<tessivar::CommandReplyChannel::Slot>(executor);
  tessivar::CommandReplyChannel channel(slot);
  if (closed) (void)slot->close();
  auto request = corvane::JsonMessage::create("someone", std::move(text));
  co_await tessivar::handle_command_request(*context, std::move(sender), std::move(request), std::move(channel));
  co_return slot->close();
}

// Waits for the lock, so that nothing holds it, and lets it go again.
inline asio::awaitable<tessivar::ShardNodeState*> lock_once(tessivar::SharedNodeState state) {
  auto locked = co_await state->write();
  co_return &*locked;
}

struct CommandNode {
  explicit CommandNode(std::uint32_t shard_id = 1, std::optional<std::string> cli_mode = std::nullopt) {
    scratch.dir("shards");
    scratch.dir("models_cache");
    if (cli_mode) {
      scratch.fake_cli("bin/llama-cli");
      scratch.file("bin/llama-cli.mode", *cli_mode);
    }
    vars["PATH"] = (scratch.path() / "bin").string();
    own_shard = shard_id;
  }

  // Builds the state once the directories hold what the test wants.
  void start() {
    testing::internal::CaptureStdout();
    auto state = tessivar::ShardNodeState::create(local, own_shard, 4, 32, "llama", "cluster-a", shards());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state.has_value());
    context.state = tessivar::share_node_state(std::move(*state));
    context.local_peer_id = local.to_string();
    context.inference = corvane::InferenceConfig{.working_dir = scratch.path(), .limits = limits};
    context.environment = corvane::Environment(vars);
  }

  std::filesystem::path shards() const { return scratch.path() / "shards"; }

  // Hands `text` to the intake as the message of a request from `sender`;
  // with `closed` the exchange has ended before the answer.
  Exchange send(const std::string& text, bool closed = false) {
    if (!context.state) start();
    Exchange ex;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ex.reply = testsupport::run_async(
        [&](asio::any_io_executor executor) { return exchange_once(executor, &context, sender, text, closed); });
    ex.out = testing::internal::GetCapturedStdout();
    ex.err = testing::internal::GetCapturedStderr();
    return ex;
  }

  // The state, read between requests.
  tessivar::ShardNodeState& state() {
    auto* guard = testsupport::run_async([&](asio::any_io_executor) { return lock_once(context.state); });
    return *guard;
  }

  testsupport::ScratchDir scratch;
  std::map<std::string, std::string, std::less<>> vars;
  corvane::ChildLimits limits{};
  std::uint32_t own_shard = 1;
  p2p::PeerId local = peer_from_seed(1);
  p2p::PeerId sender = peer_from_seed(2);
  tessivar::CommandContext context;
};

}  // namespace commandtest
