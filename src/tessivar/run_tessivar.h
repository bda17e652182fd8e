#pragma once

// The shard node from its parsed command line on: start-up (identity, node
// state and own shard, the network composition, listening and dialing), then
// the event loop for the rest of the process's life.

#include <asio/awaitable.hpp>

#include "node/runtime.h"
#include "tessivar/args.h"

namespace tessivar {

// Returns only when start-up fails. A missing shard id is reported here in
// full, with nothing more to print: the error's debug text is then empty.
asio::awaitable<corvane::MainError> run_tessivar(Args args);

// The asynchronous main body: parses the command line, then runs the node.
// Returns the process's exit status.
asio::awaitable<int> main_body(int argc, const char* const* argv);

}  // namespace tessivar
