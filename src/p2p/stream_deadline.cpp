/*
 * Arms a one-shot timer that resets a borrowed stream when it fires, unless disarm runs first. The
 * timer coroutine and the StreamDeadline share State through a shared_ptr, so the coroutine may
 * outlive the object. The mutex and the stream pointer settle the race between firing and
 * disarming: whichever takes the lock first wins.
 */
#include "p2p/stream_deadline.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

namespace p2p {

struct StreamDeadline::State {
  State(asio::any_io_executor ex, Stream* s) : strand(asio::make_strand(ex)), timer(strand), stream(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::mutex mutex;
  Stream* stream;  // null once disarmed
  bool fired = false;
};

StreamDeadline::StreamDeadline(asio::any_io_executor executor, Stream& stream,
                               std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>(std::move(executor), &stream)) {
  // The coroutine holds its own copy of the state, keeping the timer alive after the destructor
  // runs.
  auto state = state_;
  asio::co_spawn(
      state->strand,
      [state, timeout]() -> asio::awaitable<void> {
        state->timer.expires_after(timeout);
        auto [ec] = co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::lock_guard lock(state->mutex);
        if (state->stream == nullptr) co_return;
        state->fired = true;
        state->stream->reset();
      },
      asio::detached);
}

StreamDeadline::~StreamDeadline() { disarm(); }

void StreamDeadline::disarm() {
  if (!state_) return;
  {
    // After this the timer coroutine can no longer touch the stream, even if
    // it already woke up.
    std::lock_guard lock(state_->mutex);
    state_->stream = nullptr;
  }
  // Cancelling on the strand ends the pending wait with an error, so the coroutine returns without
  // touching the stream.
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

bool StreamDeadline::expired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

}  // namespace p2p
