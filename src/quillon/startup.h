#pragma once

// The file-seeding server from its command line to its running event loop:
// start lines, file table, identity, transport, behaviour, listening,
// bootstrap dials, the listing task, then the loop.

#include <asio/awaitable.hpp>
#include <chrono>

#include "quillon/args.h"
#include "node/runtime.h"

namespace quillon {

// The one-time listing of the shared files follows start-up by this much.
inline constexpr std::chrono::seconds kListingDelay{5};

// Returns only when start-up fails; otherwise runs the loop for the rest of
// the process's life.
asio::awaitable<corvane::MainError> run_quillon(Args args);

// The asynchronous main body: parses the command line, then runs the server.
// Returns the process's exit status.
asio::awaitable<int> main_body(int argc, const char* const* argv);

}  // namespace quillon
