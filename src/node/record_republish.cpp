/*
 * Each call spawns one detached coroutine that puts a set of DHT records again on a timer, until
 * the DHT part is destroyed. The coroutine holds the DHT only through a weak pointer, so it never
 * keeps it alive. The fixed-set overload wraps its vector in a function that returns a copy, so
 * both overloads share one loop.
 */
#include "node/record_republish.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "console/console_line.h"

namespace corvane {
namespace {

asio::awaitable<void> republish(std::weak_ptr<p2p::kad::Kademlia> weak,
                                std::function<std::vector<p2p::kad::Record>()> records,
                                std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The wait comes before each round, so nothing is put when the task starts. The DHT is locked
  // only after the wait, so a DHT destroyed in the meantime ends the loop at the next wake-up.
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto kademlia = weak.lock();
    if (!kademlia) co_return;
    for (const auto& record : records()) {
      // A failed put is only reported, and the round goes on with the remaining records.
      if (auto put = kademlia->put_record(record); !put) {
        print_error_line(fmt::format("[DHT] Republishing a record failed: {}", put.error()));
      }
    }
  }
}

}  // namespace

void keep_republished(asio::any_io_executor executor, std::weak_ptr<p2p::kad::Kademlia> kademlia,
                      std::vector<p2p::kad::Record> records, std::chrono::steady_clock::duration interval) {
  // With no records there is nothing to republish, so no task is spawned.
  if (records.empty()) return;
  keep_republished(std::move(executor), std::move(kademlia), [records = std::move(records)] { return records; },
                   interval);
}

void keep_republished(asio::any_io_executor executor, std::weak_ptr<p2p::kad::Kademlia> kademlia,
                      std::function<std::vector<p2p::kad::Record>()> records,
                      std::chrono::steady_clock::duration interval) {
  asio::co_spawn(std::move(executor), republish(std::move(kademlia), std::move(records), interval), asio::detached);
}

}  // namespace corvane
