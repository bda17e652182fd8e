#pragma once

// A readers-writer lock for coroutines that owns the value it guards: many
// readers or one writer at a time, and a waiting coroutine suspends instead of
// blocking its thread. Guards are move-only and release on destruction, so a
// lock is never held past the scope that took it.
//
// Waiters are woken all at once when the lock comes free and try again; the
// shard node's loop is its only user, so there is never a crowd to wake.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivar {

template <class T>
class AsyncRwLock {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

 public:
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  template <bool Exclusive>
  class Guard {
   public:
    using Value = std::conditional_t<Exclusive, T, const T>;

    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release(Exclusive);
    }

    Value& operator*() const { return lock_->value_; }
    Value* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }

  asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

 private:
  asio::awaitable<void> acquire(bool exclusive) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (!writer_ && !(exclusive && readers_ > 0)) {
          if (exclusive) writer_ = true;
          else ++readers_;
          co_return;
        }
        signal = std::make_shared<Signal>(executor, 1);
        waiters_.push_back(signal);
      }
      co_await signal->async_receive(asio::use_awaitable);
    }
  }

  void release(bool exclusive) {
    std::vector<std::shared_ptr<Signal>> woken;
    {
      std::lock_guard lock(mutex_);
      if (exclusive) writer_ = false;
      else --readers_;
      if (writer_ || readers_ > 0) return;
      woken.swap(waiters_);
    }
    for (auto& s : woken) s->try_send(asio::error_code{}, 0);
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;
  T value_;
};

}  // namespace tessivar
