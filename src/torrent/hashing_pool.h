#pragma once

// Worker threads for hashing seeded files, one per processor: hashing a
// shard of many gigabytes must neither run on an event loop nor on one core.
// Tasks run in the order posted; a task never blocks on another one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace torrent {

class HashingPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit HashingPool(unsigned threads);
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;
  // Lets running tasks see stopping() and end; tasks not started are dropped.
  ~HashingPool();

  void post(Task task);
  unsigned size() const { return static_cast<unsigned>(workers_.size()); }
  // True once the pool is being destroyed: long tasks end early.
  bool stopping() const;

  // The process's pool, sized to the processors, started on first use.
  static HashingPool& shared();
  // The process's pool for reading pieces to serve, apart from the hashing
  // so that a large file being hashed never holds up piece answers.
  static HashingPool& readers();

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace torrent
