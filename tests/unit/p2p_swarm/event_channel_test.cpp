#include "p2p/swarm/event_channel.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <variant>

#include "support/co_assert.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::run_until_done;

struct Tick {
  int n;
};
struct Note {
  std::string text;
};
using LoopEvent = std::variant<Tick, Note>;

// A program's loop waits on its events and a timer at once: the timer wins
// while nothing is queued, and an event pushed meanwhile is not lost by the
// cancelled wait.
TEST(EventChannel, TimerRacesTheChannelWithoutLosingEvents) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::EventChannel<LoopEvent> channel(ex);
    auto ticks = channel.sink<Tick>();
    auto notes = channel.sink<Note>();

    asio::steady_timer timer(ex, 10ms);
    // The operator flattens the event variant into its result: indexes 0 and
    // 1 are the events, 2 the timer.
    auto first = co_await (channel.next() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 2u) << "nothing was queued, so the timer must win";

    ticks(Tick{1});
    notes(Note{"two"});
    timer.expires_after(10s);
    auto second = co_await (channel.next() || timer.async_wait(asio::use_awaitable));
    CO_ASSERT(std::holds_alternative<Tick>(second));
    EXPECT_EQ(std::get<Tick>(second).n, 1);
    auto third = co_await (channel.next() || timer.async_wait(asio::use_awaitable));
    CO_ASSERT(std::holds_alternative<Note>(third));
    EXPECT_EQ(std::get<Note>(third).text, "two");
    EXPECT_FALSE(channel.try_next().has_value());
  });
}

TEST(EventChannel, EventsPushedFromOtherThreadsArriveInOrderPerSender) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::EventChannel<LoopEvent> channel(ex);
    constexpr int kPerThread = 500;
    std::thread a([sink = channel.sink<Tick>()] {
      for (int i = 0; i < kPerThread; ++i) sink(Tick{i});
    });
    std::thread b([sink = channel.sink<Note>()] {
      for (int i = 0; i < kPerThread; ++i) sink(Note{std::to_string(i)});
    });
    int next_tick = 0, next_note = 0;
    while (next_tick < kPerThread || next_note < kPerThread) {
      auto e = co_await channel.next();
      if (auto* t = std::get_if<Tick>(&e)) {
        EXPECT_EQ(t->n, next_tick++);
      } else {
        EXPECT_EQ(std::get<Note>(e).text, std::to_string(next_note++));
      }
    }
    a.join();
    b.join();
  });
}

// A sink stays usable after the channel object is gone.
TEST(EventChannel, SinkOutlivesTheChannel) {
  run_until_done([](asio::any_io_executor ex) -> asio::awaitable<void> {
    p2p::EventSink<Tick> sink;
    {
      p2p::EventChannel<LoopEvent> channel(ex);
      sink = channel.sink<Tick>();
    }
    sink(Tick{7});
    co_return;
  });
}

}  // namespace
