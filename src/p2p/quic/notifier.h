#pragma once

// Running on an endpoint's strand from any coroutine, and waking coroutines
// that wait there.
//
// Coroutines never co_spawn onto the strand and await the result: Asio 1.22
// resumes the awaiting coroutine inline from inside the spawned one when it
// can, and a coroutine that then starts another operation corrupts both
// frames. Instead a coroutine hops onto the strand (a posted, fresh
// invocation), runs its strand code there, and hops back off.

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::quic {

using Strand = asio::strand<asio::any_io_executor>;

// Runs `body` inside the strand and resumes the caller on its own executor.
// `body` must keep to the strand: every wait in it goes through a Notifier or
// another operation bound to the strand.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> body) {
  co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
  T result = co_await std::move(body);
  co_await asio::post(asio::use_awaitable);
  co_return result;
}

// A wake-up signal on the strand. Waiters check their condition, then wait;
// notify() wakes every waiter. Because checking and starting to wait happen in
// one turn of the strand, and every notify() runs on that strand too, no
// wake-up is lost. A waiter resumes inside the strand.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : strand_(strand), timer_(strand, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    ++waiters_;
    co_await timer_.async_wait(asio::bind_executor(strand_, asio::experimental::as_tuple(asio::use_awaitable)));
    --waiters_;
  }
  // Cheap when nobody waits: called for every packet and acknowledgement.
  void notify() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  int waiters_ = 0;
};

}  // namespace p2p::quic
