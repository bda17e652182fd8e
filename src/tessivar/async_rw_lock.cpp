#include "tessivar/async_rw_lock.h"

namespace tessivar {

bool RwLockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiting_.empty() || (exclusive && readers_ > 0)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<void> RwLockCore::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiter{exclusive, signal});
    // The holder may have let go between the first try and the queueing.
    grant_waiting();
  }
  // The grant is recorded before the signal is sent, so once it arrives the
  // lock is ours.
  (void)co_await signal->async_receive(asio::use_awaitable);
}

void RwLockCore::release(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_waiting();
}

void RwLockCore::grant_waiting() {
  while (!waiting_.empty() && !writer_) {
    Waiter& next = waiting_.front();
    if (next.exclusive) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    next.signal->try_send(asio::error_code{}, 0);
    waiting_.pop_front();
  }
}

}  // namespace tessivar
