/*
 * Drives JsonCodec over in-memory pipes inside run_async. A co_spawned writer fills one end while
 * the codec reads the other, so with a small pipe buffer the writes and reads interleave. The
 * tests cover a round trip of a request and a response, bodies that must fail as InvalidData, the
 * kMaxJsonMessageBytes cap from both sides, a stream that stops taking bytes, and a reset that
 * must come back as ConnectionReset.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "messages/command_protocol.h"
#include "codec/message_codec.h"
#include "p2p/io/memory_stream.h"
#include "p2p/io/stream_io.h"
#include "support/bytes.h"
#include "support/run_async.h"

namespace corvane {
namespace {

using p2p::IoErrorKind;
using testsupport::bytes_of;
using testsupport::run_async;

// Writes `body` raw on one end, closes it and lets the codec read the other.
p2p::IoResult<JsonMessage> read_body(std::string body) {
  // The body is moved into the lambda so it lives on the coroutine frame. The writer's close_write
  // gives the reader the end of the stream, which marks where the body ends.
  return run_async([body = std::move(body)](auto ex) -> asio::awaitable<p2p::IoResult<JsonMessage>> {
    auto [a, b] = p2p::make_memory_pipe(ex, 1 << 16);
    asio::co_spawn(ex, [&a, &body]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p2p::write_all(*a, bytes_of(body)));
      EXPECT_TRUE(co_await a->close_write());
    }, asio::detached);
    co_return co_await JsonCodec::read_request(*b);
  });
}

TEST(JsonCodec, RequestAndResponseRoundTripOverAPipe) {
  const JsonMessage request = JsonMessage::create("client", R"({"command":"GET_CAPABILITIES"})");
  // The reply holds escaped quotes and a four-byte UTF-8 character, and no send_time_ms, to test
  // escaping and the null form.
  const JsonMessage reply{.from = "node", .message = "ok \"quoted\" \xF0\x9F\x98\x80", .timestamp = 7, .send_time_ms = std::nullopt};
  auto got = run_async([&](auto ex) -> asio::awaitable<std::pair<JsonMessage, JsonMessage>> {
    auto [client, server] = p2p::make_memory_pipe(ex, 5);  // tiny buffer: many partial writes
    asio::co_spawn(ex, [&client, request]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await JsonCodec::write_request(*client, request));
      EXPECT_TRUE(co_await client->close_write());
    }, asio::detached);
    // The request is read in full before the response writer starts, so each direction of the pipe
    // is used in turn.
    auto in = co_await JsonCodec::read_request(*server);
    EXPECT_TRUE(in);
    asio::co_spawn(ex, [&server, reply]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await JsonCodec::write_response(*server, reply));
      EXPECT_TRUE(co_await server->close_write());
    }, asio::detached);
    auto out = co_await JsonCodec::read_response(*client);
    EXPECT_TRUE(out);
    // value_or turns a failed read into an empty message, so the comparisons below fail instead of
    // dereferencing an error.
    co_return std::pair{in.value_or(JsonMessage{}), out.value_or(JsonMessage{})};
  });
  EXPECT_EQ(got.first, request);
  EXPECT_EQ(got.second, reply);
}

TEST(JsonCodec, BadBodiesAreInvalidData) {
  // These fail for different reasons: nothing at all, an unfinished object, an array of only two
  // elements, a fractional timestamp, and a trailing value after a complete object.
  for (const std::string body : {"", "{", "[\"a\",\"m\"]", "{\"from\":\"a\",\"message\":\"m\",\"timestamp\":1.0}",
                                 "{\"from\":\"a\",\"message\":\"m\",\"timestamp\":1} 1"}) {
    auto r = read_body(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << body;
    EXPECT_FALSE(r.error().message.empty());
  }
  auto missing = read_body(R"({"from":"a","message":"m"})");
  ASSERT_FALSE(missing);
  // The exact message is checked, so the wording of the missing-field error is part of the codec's
  // contract.
  EXPECT_EQ(missing.error().message, "missing field `timestamp` in JsonMessage");
}

TEST(JsonCodec, TheLargestValidCommandFitsUnderTheCap) {
  // input_data of control bytes: each is escaped twice, the worst case.
  Command c{.command = "EXECUTE_TASK", .request_id = "r", .from = "c", .to = std::nullopt, .timestamp = 1,
            .params = {{"task_type", "ai_inference"}, {"input_data", std::string(kMaxInputDataBytes, '\x01')}}};
  const std::string body = json::write(JsonMessage::create("c", json::write(c)));
  // Checks that the cap leaves room for the worst-case command; read_body then shows the reader
  // accepts a body of that size and that the command parses back equal.
  EXPECT_LE(body.size(), kMaxJsonMessageBytes);
  auto r = read_body(body);
  ASSERT_TRUE(r) << r.error().message;
  auto back = parse_command(r->message);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(JsonCodec, OversizedBodyFailsWithoutReadingOn) {
  auto r = run_async([](auto ex) -> asio::awaitable<p2p::IoResult<JsonMessage>> {
    auto [a_end, b] = p2p::make_memory_pipe(ex, 1 << 16);
    // The writer never closes: the reader must give up at the cap, not wait
    // for the end of the stream. It owns its end, as it outlives this frame.
    std::shared_ptr<p2p::Stream> a = std::move(a_end);
    asio::co_spawn(ex, [a]() -> asio::awaitable<void> {
      const std::string chunk(1 << 16, ' ');
      // This sends at least one chunk beyond the cap and stops early once a write fails.
      for (std::size_t sent = 0; sent <= kMaxJsonMessageBytes + chunk.size(); sent += chunk.size()) {
        if (!co_await p2p::write_all(*a, bytes_of(chunk))) co_return;
      }
    }, asio::detached);
    auto res = co_await JsonCodec::read_request(*b);
    // Resetting the reading end lets the detached writer's next write fail, so it leaves through
    // its co_return instead of waiting on a full pipe.
    b->reset();
    co_return res;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

TEST(JsonCodec, WriterOnAStreamThatAcceptsNothingGetsWriteZero) {
  // A stream that takes no more bytes reports 0 accepted.
  struct Full final : p2p::Stream {
    asio::awaitable<p2p::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return 0; }
    asio::awaitable<p2p::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
      co_return accepted++ == 0 ? std::min<std::size_t>(buf.size(), 3) : 0;
    }
    asio::awaitable<p2p::IoResult<void>> close_write() override { co_return p2p::IoResult<void>{}; }
    void reset() override {}
    int accepted = 0;
  };
  auto r = run_async([](auto) -> asio::awaitable<p2p::IoResult<void>> {
    Full full;
    co_return co_await JsonCodec::write_response(full, JsonMessage::create("a", "b"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
}

TEST(JsonCodec, ReadErrorsPassThroughUnchanged) {
  auto r = run_async([](auto ex) -> asio::awaitable<p2p::IoResult<JsonMessage>> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    // An unfinished object followed by a reset: the reader must pass on the reset's
    // ConnectionReset instead of reporting the partial body as InvalidData.
    EXPECT_TRUE(co_await p2p::write_all(*a, bytes_of("{\"from\":")));
    a->reset();
    co_return co_await JsonCodec::read_request(*b);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace corvane
