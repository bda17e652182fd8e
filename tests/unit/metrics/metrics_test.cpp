/*
 * Tests MetricsCodec and the MetricsResponse JSON form. read_sent writes a body, closes it and
 * reads it on the other end of a pipe; written_by captures exactly what a codec write puts on the
 * stream. A request accepts an empty body or any JSON object. A response accepts an object or a
 * positional array, and its metrics must carry all nine fields, with integer counters and finite
 * latency samples.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>

#include "codec/metrics_codec.h"
#include "p2p/io/memory_stream.h"
#include "p2p/io/stream_io.h"
#include "support/bytes.h"
#include "support/run_async.h"

namespace corvane {
namespace {

using p2p::IoErrorKind;
using testsupport::bytes_of;
using testsupport::run_async;

PeerMetrics sample_metrics() {
  return PeerMetrics{.peer_id = "12D3KooW",
                     .namespace_ = "llama",
                     .messages_sent = 1,
                     .messages_received = 2,
                     .latency_samples = {1.5, 2.0},
                     .bytes_sent = 3,
                     .bytes_received = 4,
                     .message_errors = 5,
                     .timeout_errors = 6};
}

// Sends `body` and closes; returns what `read` makes of it on the other end.
template <class T>
p2p::IoResult<T> read_sent(std::string body, asio::awaitable<p2p::IoResult<T>> (*read)(p2p::Stream&)) {
  // The whole body is written and closed before the read begins, with no concurrent reader, so
  // this relies on the body fitting in the pipe's 1 << 16 byte buffer.
  return run_async([&](auto ex) -> asio::awaitable<p2p::IoResult<T>> {
    auto [a, b] = p2p::make_memory_pipe(ex, 1 << 16);
    EXPECT_TRUE(co_await p2p::write_all(*a, bytes_of(body)));
    EXPECT_TRUE(co_await a->close_write());
    co_return co_await read(*b);
  });
}

// What a codec write puts on the stream.
template <class F>
std::string written_by(F write) {
  return run_async([&](auto ex) -> asio::awaitable<std::string> {
    auto [a, b] = p2p::make_memory_pipe(ex, 1 << 16);
    EXPECT_TRUE(co_await write(*a));
    EXPECT_TRUE(co_await a->close_write());
    // The result of read_to_end is dereferenced without a check; a failed read here would not be
    // caught by an assertion.
    auto bytes = co_await p2p::read_to_end(*b, 1 << 16);
    co_return std::string(bytes->begin(), bytes->end());
  });
}

TEST(Metrics, RequestBodies) {
  struct Case {
    std::string body;
    bool ok;
  };
  // An empty body and any object count as a request, even one with a duplicate key; non-empty
  // arrays, scalars and two objects in a row are refused.
  const Case cases[] = {
      {"", true},      {"{}", true},     {R"({"a":[1,{"b":null}],"a":2})", true},
      {" [] ", true},  {"[1]", false},   {"5", false},
      {"\"x\"", false}, {"null", false}, {"{} {}", false},
  };
  for (const auto& c : cases) {
    auto r = read_sent<MetricsRequest>(c.body, MetricsCodec::read_request);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
  }
  // An empty MetricsRequest is written as a bare {}.
  EXPECT_EQ(written_by([](p2p::Stream& s) { return MetricsCodec::write_request(s, MetricsRequest{}); }), "{}");
}

TEST(Metrics, ResponseForms) {
  const MetricsResponse bare{.success = true, .message = "ok", .metrics = std::nullopt};
  // When metrics is empty it is left out of the output, not written as null, though null is
  // accepted on read.
  EXPECT_EQ(json::write(bare), R"({"success":true,"message":"ok"})");
  const MetricsResponse full{.success = false, .message = "m", .metrics = sample_metrics()};
  const std::string text = json::write(full);
  EXPECT_EQ(text,
            R"({"success":false,"message":"m","metrics":{"peer_id":"12D3KooW","namespace":"llama","messages_sent":1,)"
            R"("messages_received":2,"latency_samples":[1.5,2.0],"bytes_sent":3,"bytes_received":4,)"
            R"("message_errors":5,"timeout_errors":6}})");
  EXPECT_EQ(parse_metrics_response(text), full);
  EXPECT_EQ(parse_metrics_response(json::write(bare)), bare);

  struct Case {
    std::string body;
    bool ok;
  };
  // In the array form metrics is nine positional values. Refused: a missing timeout_errors, a
  // duplicate success, a null sample, a 1.0 counter, a non-bool success and too few elements.
  const Case cases[] = {
      {R"({"success":true,"message":"m","metrics":null})", true},
      {R"([true,"m",null])", true},
      {R"([true,"m",["p","n",1,2,[1,2.5,-3],3,4,5,6]])", true},
      {R"([true,"m"])", false},
      {R"({"success":1,"message":"m"})", false},
      {R"({"message":"m"})", false},
      {R"({"success":true,"success":true,"message":"m"})", false},
      {R"({"success":true,"message":"m","metrics":{"peer_id":"p","namespace":"n","messages_sent":1,)"
       R"("messages_received":2,"latency_samples":[],"bytes_sent":3,"bytes_received":4,"message_errors":5}})",
       false},
      {R"([true,"m",["p","n",1,2,[1,null],3,4,5,6]])", false},
      {R"([true,"m",["p","n",1.0,2,[],3,4,5,6]])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = read_sent<MetricsResponse>(c.body, MetricsCodec::read_response);
    EXPECT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " -> " + r.error().message);
  }
}

TEST(Metrics, SamplesReadBackAsDoublesAndNonFiniteDoesNot) {
  auto r = parse_metrics_response(R"([true,"m",["p","n",1,2,[1.5,2],3,4,5,6]])");
  ASSERT_TRUE(r);
  // The integer 2 in the samples reads back as the double 2.0.
  EXPECT_EQ(r->metrics->latency_samples, (std::vector<double>{1.5, 2.0}));

  MetricsResponse odd{.success = true, .message = "m", .metrics = sample_metrics()};
  // Infinity is written as null, and null is not a valid sample when reading, so a non-finite
  // sample does not survive a round trip.
  odd.metrics->latency_samples = {std::numeric_limits<double>::infinity()};
  const std::string text =
      written_by([&](p2p::Stream& s) { return MetricsCodec::write_response(s, odd); });
  EXPECT_NE(text.find(R"("latency_samples":[null])"), std::string::npos);
  EXPECT_FALSE(parse_metrics_response(text));
}

}  // namespace
}  // namespace corvane
