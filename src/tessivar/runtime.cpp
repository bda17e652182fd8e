/*
 * Starts the node on a multi-threaded Asio runtime. An io_context is run by at least two worker
 * threads and kept alive by a work guard. run_tessivar is spawned on it with a future, and the
 * calling thread blocks on that future until start-up returns. Any error text is then printed and
 * the process ends with std::_Exit(1), without joining the workers.
 */
#include "tessivar/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console_line.h"
#include "tessivar/args.h"
#include "tessivar/run_tessivar.h"

namespace tessivar {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;

  // The concurrency hint equals the worker count. The work guard keeps each io.run() from
  // returning while the context has momentarily nothing to do.
  explicit Runtime(unsigned threads) : io(static_cast<int>(threads)), work(io.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
  }
};

}  // namespace

void tessivar_main(int argc, const char* const* argv) {
  std::unique_ptr<Runtime> runtime;
  try {
    // hardware_concurrency may report 0; taking the maximum with 2 still gives two workers.
    runtime = std::make_unique<Runtime>(std::max(2U, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    corvane::print_error_line(fmt::format("Failed building the Runtime: {}", e.what()));
    std::exit(1);
  }
  const Args args = Args::parse(argc, argv);
  auto finished = asio::co_spawn(runtime->io, run_tessivar(args), asio::use_future);
  const StartupError error = finished.get();
  // An empty debug text means the error was already printed where it arose.
  if (!error.debug_text.empty()) corvane::print_error_line(fmt::format("Error: {}", error.debug_text));
  // The worker threads are still running the stack's tasks; nothing needs
  // saving, so the process ends without waiting for them.
  std::_Exit(1);
}

}  // namespace tessivar
