#pragma once

// Wall-clock time as whole seconds since the Unix epoch. A clock that reads
// earlier than the epoch gives 0 rather than wrapping or stopping the
// process.

#include <chrono>
#include <cstdint>

namespace corvane {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_seconds_now();

}  // namespace corvane
