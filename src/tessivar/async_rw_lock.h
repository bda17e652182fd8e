#pragma once

// An asynchronous readers-writer lock around one value, for coroutines on an
// Asio runtime. Waiting suspends the coroutine, never a thread. Waiters are
// served first come, first served: a writer waits for the readers before it,
// and readers that come after a waiting writer wait for it, so neither side
// starves. A guard may be released on any thread.
//
//   auto shared = std::make_shared<tessivar::AsyncRwLock<Counter>>(Counter{});
//   {
//     auto w = co_await shared->write();
//     w->value += 1;
//   }  // released here
//   auto r = co_await shared->read();

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessivar {

// The lock itself, without the value.
class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  asio::awaitable<void> acquire(bool exclusive);
  void release(bool exclusive);

  // Without waiting; false when the lock is taken in a way that conflicts
  // or others wait for it.
  bool try_acquire(bool exclusive);

 private:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct Waiter {
    bool exclusive;
    std::shared_ptr<Signal> signal;
  };

  // Grants the lock to the waiters at the head of the queue that can have it
  // now. Called with mutex_ held.
  void grant_waiting();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiting_;
};

template <class T>
class AsyncRwLock {
 public:
  template <bool Exclusive>
  class Guard {
   public:
    using Value = std::conditional_t<Exclusive, T, const T>;

    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->core_.release(Exclusive);
    }

    Value& operator*() const { return lock_->value_; }
    Value* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using WriteGuard = Guard<true>;
  using ReadGuard = Guard<false>;

  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  asio::awaitable<WriteGuard> write() {
    co_await core_.acquire(true);
    co_return WriteGuard(this);
  }
  asio::awaitable<ReadGuard> read() {
    co_await core_.acquire(false);
    co_return ReadGuard(this);
  }

 private:
  RwLockCore core_;
  T value_;
};

}  // namespace tessivar
