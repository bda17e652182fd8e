/*
 * Tests the async reader-writer lock around a vector of strings, first from a four-thread pool and
 * then on a single thread. The churn coroutine holds the lock across a yield, so other coroutines
 * run while it is held, and a shared Census counts every moment the exclusion rule was broken.
 * take and size_of write through the lock and read it back, so the vector's contents show what
 * each waiter did and in what order.
 */
#include "tessivar/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/run_async.h"
#include "support/run_until_done.h"

namespace {

using Lock = tessivar::AsyncRwLock<std::vector<std::string>>;

// Counters shared by every churn coroutine; overlaps grows when a writer enters while anyone else
// is inside, or when a reader enters while a writer is inside.
struct Census {
  std::atomic<int> writers{0};
  std::atomic<int> readers{0};
  std::atomic<int> overlaps{0};
};

// Reposts the coroutine onto its own executor, giving other waiters a turn while the caller still
// holds the lock.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> churn(Lock* lock, Census* census, bool exclusive, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (exclusive) {
      auto held = co_await lock->write();
      // fetch_add returns the old count, so any value other than 0 means another writer was
      // already inside.
      if (census->writers.fetch_add(1) != 0 || census->readers.load() != 0) ++census->overlaps;
      held->push_back("w");
      co_await yield();
      census->writers.fetch_sub(1);
    } else {
      auto held = co_await lock->read();
      census->readers.fetch_add(1);
      if (census->writers.load() != 0) ++census->overlaps;
      co_await yield();
      census->readers.fetch_sub(1);
    }
  }
}

asio::awaitable<std::size_t> size_of(Lock* lock) {
  auto held = co_await lock->read();
  co_return held->size();
}

TEST(AsyncRwLock, WritersExcludeEveryoneAcrossThreads) {
  asio::thread_pool pool(4);
  Lock lock({});
  Census census;
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) {
    // Even values of t are writers, so 4 writers times 200 rounds push 800 entries, the size
    // checked below.
    done.push_back(asio::co_spawn(pool, churn(&lock, &census, t % 2 == 0, 200), asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(census.overlaps.load(), 0);
  const auto size = testsupport::run_async([&](asio::any_io_executor) { return size_of(&lock); });
  EXPECT_EQ(size, 4u * 200u);
}

asio::awaitable<void> take(Lock* lock, bool exclusive, std::string name) {
  if (exclusive) {
    auto held = co_await lock->write();
    held->push_back(name);
  } else {
    auto held = co_await lock->read();
    // Readers record through the lock's value only while no writer can
    // touch it; the test runs on one thread.
    const_cast<std::vector<std::string>&>(*held).push_back(name);
  }
}

asio::awaitable<void> waiters_are_served_in_order(asio::any_io_executor ex) {
  Lock lock({});
  {
    auto first = co_await lock.read();
    std::string writer = "writer";
    std::string reader = "late reader";
    asio::co_spawn(ex, take(&lock, true, writer), asio::detached);
    asio::co_spawn(ex, take(&lock, false, reader), asio::detached);
    for (int i = 0; i < 10; ++i) co_await yield();
    // Ten yields give both spawned coroutines time to queue. The vector staying empty shows that
    // the writer waits behind the held read, and that the later reader does not slip past the
    // queued writer.
    EXPECT_TRUE(first->empty()) << "a writer waits for the reader before it, the later reader for the writer";
  }
  for (int i = 0; i < 10; ++i) co_await yield();
  auto all = co_await lock.read();
  EXPECT_EQ(*all, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, WaitersAreServedInOrder) { testsupport::run_until_done(waiters_are_served_in_order); }

}  // namespace
