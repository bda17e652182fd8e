#pragma once

// Runs one coroutine on a fresh io_context until it completes, then stops the
// context, abandoning background tasks (accept loops, timers) that would keep
// it running forever. A body that never completes fails the test after a
// generous bound instead of hanging.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <gtest/gtest.h>
#include <optional>

namespace testsupport {

template <class F>
void run_until_done(F&& make_awaitable, std::chrono::seconds bound = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::forward<F>(make_awaitable)(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(bound);
  // Let the closed swarms wind their tasks down, so that few coroutine
  // frames are left for the context's destructor.
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(done) << "the test body did not finish within " << bound.count() << " s";
  if (error) std::rethrow_exception(error);
}

}  // namespace testsupport
