/*
 * Arms a steady_timer for one stream and, if it fires before disarm(), resets the stream and
 * records that it expired. The constructor spawns a detached waiter that shares State with this
 * object, so the timer and flags outlive the object itself. disarm() and the waiter meet under the
 * mutex, and whichever clears the stream pointer first decides whether a reset happens.
 */
#include "p2p/swarm/stream_deadline.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

namespace p2p {

struct StreamDeadline::State {
  State(asio::any_io_executor ex, Stream& s) : timer(std::move(ex)), stream(&s) {}
  asio::steady_timer timer;
  mutable std::mutex mutex;
  Stream* stream;  // null once disarmed
  bool expired = false;
};

StreamDeadline::StreamDeadline(asio::any_io_executor executor, Stream& stream,
                               std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>(executor, stream)) {
  state_->timer.expires_after(timeout);
  // The coroutine holds its own reference to State, so destroying the deadline before the wait
  // completes leaves the timer and mutex valid for it.
  asio::co_spawn(
      executor,
      [state = state_]() -> asio::awaitable<void> {
        co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        std::lock_guard lock(state->mutex);
        // A cancelled wait also lands here; only a live stream past its
        // deadline is reset.
        if (state->stream == nullptr || std::chrono::steady_clock::now() < state->timer.expiry()) co_return;
        state->expired = true;
        state->stream->reset();
        state->stream = nullptr;
      },
      asio::detached);
}

StreamDeadline::~StreamDeadline() { disarm(); }

// Clearing the stream first means a wait that completes between this and the cancel still finds
// null and resets nothing; a second call returns at once.
void StreamDeadline::disarm() {
  std::lock_guard lock(state_->mutex);
  if (state_->stream == nullptr) return;
  state_->stream = nullptr;
  state_->timer.cancel();
}

bool StreamDeadline::expired() const {
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

}  // namespace p2p
