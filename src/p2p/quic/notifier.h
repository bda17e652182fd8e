#pragma once

// Running on an endpoint's strand from any coroutine, and waking coroutines
// that wait there.
//
// Coroutines never co_spawn onto the strand and await the result: Asio 1.22
// resumes the awaiting coroutine inline from inside the spawned one when it
// can, and a coroutine that then starts another operation corrupts both
// frames. Instead a coroutine hops onto the strand, runs its strand code
// there, and hops back off.
//
// Neither hop wakes another thread when it need not: most stream operations
// are short (a small read finds its bytes buffered), and waking a sleeping
// worker for each costs far more than the operation itself.

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::quic {

using Strand = asio::strand<asio::any_io_executor>;

// Runs `body` inside the strand and resumes the caller on its own executor.
// `body` must keep to the strand: every wait in it goes through a Notifier or
// another operation bound to the strand.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> body) {
  // Dispatched: when no other thread holds the strand, the body runs on this
  // one at once.
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  T result = co_await std::move(body);
  // Deferred: queued as this thread's own next job, taken up as soon as the
  // strand's turn ends, instead of handed to a thread woken for it.
  co_await asio::defer(asio::use_awaitable);
  co_return result;
}

// A wake-up signal on the strand. Waiters check their condition, then wait;
// notify() wakes every waiter. Because checking and starting to wait happen in
// one turn of the strand, and every notify() runs on that strand too, no
// wake-up is lost. A waiter resumes inside the strand.
//
// A woken waiter is queued on the strand itself, behind the code that woke
// it: it runs on the thread already holding the strand (once the receive
// loop, say, is done with its burst) and no other thread is woken for it.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : strand_(strand), channel_(strand) {}

  asio::awaitable<void> wait() {
    co_await channel_.async_receive(asio::bind_executor(strand_, asio::experimental::as_tuple(asio::use_awaitable)));
  }
  // Cheap when nobody waits: called for every packet and acknowledgement.
  // Each send completes one waiting receive; a woken waiter waits again
  // only once it has run, so the loop ends with the waiters of now.
  void notify() {
    while (channel_.try_send(asio::error_code{}, true)) {
    }
  }

 private:
  Strand strand_;
  // No buffer: a send succeeds only into a waiting receive. (The flag only
  // keeps Asio's traits for a lone error code, which clash, out of the way.)
  asio::experimental::channel<void(asio::error_code, bool)> channel_;
};

}  // namespace p2p::quic
