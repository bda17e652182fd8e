/*
 * Runs the seeding server on an asio io_context that is shared by the main thread and by worker
 * threads. The start-up coroutine's completion handler records either an exception or a
 * StartupError and stops the context. The main thread then joins the workers, rethrows any
 * exception, or prints the start-up error and returns 1.
 */
#include "quillon/entry.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "console_line.h"
#include "quillon/startup.h"

namespace quillon {
namespace {

// The QUIC endpoints and the request handlers run on these; the loop shares
// them.
unsigned worker_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

int quillon_main(int argc, const char* const* argv) {
  auto args = Args::parse(argc, argv);
  if (!args) return args.error();

  std::optional<asio::io_context> io;
  std::vector<std::thread> workers;
  std::optional<StartupError> failure;
  std::exception_ptr crash;
  try {
    io.emplace();
    // Whichever way run_quillon ends, stopping the context makes every run() return, so the joins
    // below can finish.
    asio::co_spawn(*io, run_quillon(std::move(*args)), [&](std::exception_ptr e, StartupError error) {
      if (e) crash = e;
      else failure = std::move(error);
      io->stop();
    });
    // Starts at 1 because the main thread also runs the context: with 8 hardware threads this
    // makes 7 workers plus main, and the floor of 2 always gives at least one worker.
    for (unsigned i = 1; i < worker_threads(); ++i) workers.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    corvane::print_error_line(fmt::format("Failed building the Runtime: {}", e.what()));
    // Workers already started are running the context, so it is stopped before they are joined.
    if (io) io->stop();
    for (auto& w : workers) w.join();
    return 1;
  }
  io->run();
  for (auto& w : workers) w.join();
  // The coroutine's exception is rethrown on the main thread only after every worker has been
  // joined.
  if (crash) std::rethrow_exception(crash);
  corvane::print_error_line(fmt::format("Error: {}", failure ? failure->debug_text : "start-up ended"));
  return 1;
}

}  // namespace quillon
