#pragma once

// Runs one coroutine to completion on a fresh io_context and returns its value.
// Unit tests use it to drive awaitable code without threads or sleeps.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <utility>

namespace testsupport {

template <class F>
auto run_async(F&& make_awaitable) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::forward<F>(make_awaitable)(io.get_executor()), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace testsupport
