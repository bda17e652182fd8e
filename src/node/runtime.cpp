/*
 * Runs a program's coroutine main body on an io_context served by several threads. It ends the
 * process with the body's status through _Exit, after flushing both standard streams, so no
 * destructors or thread joins run.
 */
#include "node/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "console/console_line.h"
#include "console/debug_text.h"

namespace corvane {
namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection tasks may still run on the worker threads; nothing is saved
  // between runs, so the process ends without winding them down.
  std::_Exit(status);
}

}  // namespace

MainError MainError::from_text(std::string_view text) { return MainError{debug_quoted(text)}; }

int report_main_error(const MainError& error) {
  print_error_line("Error: " + error.debug_text);
  return 1;
}

void block_on(MainBody body) {
  asio::io_context io;
  // The work guard keeps io.run() on the workers from returning while no handler is queued yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> workers;
  try {
    // hardware_concurrency may report 0, so at least one worker is started.
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    print_error_line(std::string("Failed building the Runtime: ") + e.what());
    io.stop();
    end_process(1);
  }
  auto result = asio::co_spawn(io, body(), asio::use_future);
  int status = 1;
  try {
    // This thread is not a worker and blocks here until the body finishes. An exception escaping
    // the body surfaces here and ends the process with status 1.
    status = result.get();
  } catch (const std::exception& e) {
    status = report_main_error(MainError::from_text(e.what()));
  }
  end_process(status);
}

}  // namespace corvane
