#pragma once

// The file-seeding server from its parsed command line to its running event
// loop: start lines, file table, identity, transport, behaviour, listening,
// bootstrap dials, the listing task, then the loop.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "quillon/args.h"

namespace quillon {

inline constexpr std::chrono::seconds kListingDelay{5};
inline constexpr std::chrono::seconds kIdleConnectionTimeout{86'400};
inline constexpr std::chrono::seconds kKadQueryTimeout{120};
inline constexpr std::chrono::seconds kTorrentRequestTimeout{10};
inline constexpr std::size_t kTorrentMaxConcurrentStreams = 100;
inline constexpr std::string_view kIdentifyProtocolVersion = "quillon/1.0";

// Why start-up ended, in the debug form the entry point prints after "Error: ".
struct StartupError {
  std::string debug_text;
};

// Returns only when start-up fails; otherwise runs the loop for the rest of
// the process's life.
asio::awaitable<StartupError> run_quillon(Args args);

}  // namespace quillon
