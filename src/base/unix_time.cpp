/*
 * Converts system-clock time points to whole Unix seconds, truncating toward zero and clamping
 * negative counts to 0.
 */
#include "base/unix_time.h"

namespace corvane {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace corvane
