#include "torrent/hashing_pool.h"

#include <algorithm>

namespace torrent {

HashingPool::HashingPool(unsigned threads) {
  threads = std::max(1u, threads);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

HashingPool::~HashingPool() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  ready_.notify_all();
  workers_.clear();  // joins
}

void HashingPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

bool HashingPool::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void HashingPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

HashingPool& HashingPool::shared() {
  // Never destroyed: a program ends without winding its threads down.
  static HashingPool* pool = new HashingPool(std::thread::hardware_concurrency());
  return *pool;
}

HashingPool& HashingPool::readers() {
  // A read from the page cache takes microseconds and the answers are
  // encoded elsewhere: a few threads keep up with any network; more help a
  // cold disk only a little.
  static HashingPool* pool = new HashingPool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  return *pool;
}

}  // namespace torrent
