/*
 * Exercises the stream helpers over an in-memory pipe. Each test builds a connected pair of ends
 * with make_memory_pipe, writes on one end and then closes or resets it. It then checks what
 * write_all, read_to_end, read_exact and read_some report on the other end. run_async drives each
 * coroutine on an executor and hands back its result.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/io/memory_stream.h"
#include "p2p/io/stream_io.h"
#include "support/run_async.h"

namespace {

using p2p::IoErrorKind;
using testsupport::run_async;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StreamIo, ReadToEndReceivesEverythingWrittenBeforeClose) {
  auto got = run_async([](auto ex) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto [a, b] = p2p::make_memory_pipe(ex, 7);  // small buffer forces partial writes
    std::vector<std::uint8_t> payload(100'000);
    // Multiplying by 31 and truncating to a byte gives a varying pattern, so a reordered or
    // dropped chunk would change the compared vector.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    // The writer captures a by reference and runs concurrently, while the reader below keeps the
    // outer frame, and with it a, alive until the stream ends.
    asio::co_spawn(ex, [&a, payload]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p2p::write_all(*a, payload));
      EXPECT_TRUE(co_await a->close_write());
    }, asio::detached);
    // The 1 MiB limit is above the 100,000-byte payload, so the read ends only at close_write.
    auto r = co_await p2p::read_to_end(*b, 1 << 20);
    EXPECT_TRUE(r);
    EXPECT_EQ(*r, payload);
    co_return *r;
  });
  EXPECT_EQ(got.size(), 100'000u);
}

TEST(StreamIo, ReadToEndStopsAtTheLimit) {
  struct Case { std::size_t size, limit; bool ok; };
  // A payload exactly at the limit is accepted, including 0 with 0; one byte over, or far over,
  // must fail with InvalidData.
  for (const Case c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false}, Case{1 << 20, 1000, false}}) {
    auto r = run_async([c](auto ex) -> asio::awaitable<p2p::IoResult<std::vector<std::uint8_t>>> {
      // A 2 MiB buffer holds the largest payload whole, so write_all and close_write finish before
      // anything is read.
      auto [a, b] = p2p::make_memory_pipe(ex, 1 << 21);
      std::vector<std::uint8_t> payload(c.size, 'x');
      EXPECT_TRUE(co_await p2p::write_all(*a, payload));
      EXPECT_TRUE(co_await a->close_write());
      co_return co_await p2p::read_to_end(*b, c.limit);
    });
    EXPECT_EQ(r.has_value(), c.ok) << c.size << " " << c.limit;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    }
  }
}

TEST(StreamIo, ResetIsSeenByBothDirections) {
  run_async([](auto ex) -> asio::awaitable<void> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    // After a resets, b must fail to read as well as to write; only the write error's kind is
    // pinned to ConnectionReset.
    a->reset();
    std::uint8_t buf[4];
    auto r = co_await b->read_some(buf);
    EXPECT_FALSE(r);
    auto w = co_await b->write_some(bytes_of("hi"));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::ConnectionReset);
  });
}

TEST(StreamIo, ReadExactReportsEarlyEnd) {
  auto r = run_async([](auto ex) -> asio::awaitable<p2p::IoResult<void>> {
    auto [a, b] = p2p::make_memory_pipe(ex);
    EXPECT_TRUE(co_await p2p::write_all(*a, bytes_of("abc")));
    EXPECT_TRUE(co_await a->close_write());
    std::uint8_t buf[4];
    // Three bytes arrive before the end of stream but the buffer asks for four, so read_exact must
    // fail rather than return a short read.
    co_return co_await p2p::read_exact(*b, buf);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
