#pragma once

// The queue between the networking stack and a program's loop. Behaviours and
// the swarm push through sinks (plain calls that never block); the loop pulls
// one event at a time with next(), which it may race against its own timers:
//
//   auto r = co_await (events.next() || timer.async_wait(use_awaitable));
//
// Losing such a race loses nothing: events stay queued until next() returns
// them, so a cancelled next() only cancels the wait, never an event.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "p2p/swarm/host.h"

namespace p2p {

template <class Event>
class EventChannel {
 public:
  explicit EventChannel(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  // Sinks share the queue, so they stay valid even if the channel goes first.
  template <class T>
    requires std::constructible_from<Event, T>
  EventSink<T> sink() const {
    return [state = state_](T e) { state->push(Event(std::move(e))); };
  }

  // For event types that need wrapping, e.g. two behaviours with one event type.
  template <class T, class Wrap>
  EventSink<T> sink(Wrap wrap) const {
    return [state = state_, wrap = std::move(wrap)](T e) { state->push(wrap(std::move(e))); };
  }

  void push(Event e) const { state_->push(std::move(e)); }

  asio::awaitable<Event> next() const {
    auto state = state_;
    for (;;) {
      if (auto e = state->try_pop()) co_return std::move(*e);
      // Cancellation (the other branch of a race won) ends the wait with
      // operation_aborted, which the awaitable operator discards.
      co_await state->signal.async_receive(asio::use_awaitable);
    }
  }

  std::optional<Event> try_next() const { return state_->try_pop(); }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : signal(std::move(ex), 1) {}

    void push(Event e) {
      {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(e));
      }
      // One token is enough: the consumer drains the queue before waiting again.
      signal.try_send(asio::error_code{}, 0);
    }

    std::optional<Event> try_pop() {
      std::lock_guard lock(mutex);
      if (queue.empty()) return std::nullopt;
      std::optional<Event> e(std::move(queue.front()));
      queue.pop_front();
      return e;
    }

    std::mutex mutex;
    std::deque<Event> queue;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> signal;
  };

  std::shared_ptr<State> state_;
};

}  // namespace p2p
