#pragma once

// The shard node from its parsed command line on: start-up (identity, node
// state and own shard, the network composition, listening and dialing), then
// the event loop for the rest of the process's life.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tessivar/args.h"

namespace tessivar {

// Why start-up ended. `debug_text` is what follows "Error: " on standard
// error; it is empty when the failure has already been reported in full.
struct StartupError {
  std::string debug_text;
};

// Returns only when start-up fails.
asio::awaitable<StartupError> run_tessivar(Args args);

}  // namespace tessivar
