/*
 * Rate-limits log lines per kind. The first event of a kind opens a window and is returned for
 * printing; later events in that window only raise its count. flush turns each expired, counted
 * window into a summary line and reopens it from now, and due tells the caller when to call flush
 * next.
 */
#include "p2p/quic/refusal_log.h"

#include <algorithm>
#include <fmt/format.h>

namespace p2p::quic {
namespace {

std::string interval_text(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 2000 ms gives "2 s", while 1500 ms gives "1500 ms".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::optional<std::string> RefusalLog::note(const Kind& kind, std::string line, Clock::time_point now) {
  auto it = open_.find(kind);
  if (it == open_.end()) {
    // None of its kind in the last interval: this one is news.
    open_.emplace(kind, Window{now, 0});
    return line;
  }
  ++it->second.counted;
  return std::nullopt;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = open_.begin(); it != open_.end();) {
    auto& [kind, w] = *it;
    if (now < w.start + interval_) {
      ++it;
      continue;
    }
    if (w.counted == 0) {
      // A quiet window is dropped, so the next event of its kind is printed at once again.
      it = open_.erase(it);
      continue;
    }
    lines.push_back(summary(kind, w.counted));
    w = Window{now, 0};
    ++it;
  }
  return lines;
}

std::string RefusalLog::summary(const Kind& kind, std::size_t count) const {
  return fmt::format("[QUIC] {} {} {} in the last {}: {}", kind.verb, count, kind.noun, interval_text(interval_),
                     kind.reason);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() const {
  std::optional<Clock::time_point> first;
  for (const auto& [kind, w] : open_) {
    const auto at = w.start + interval_;
    if (!first || at < *first) first = at;
  }
  return first;
}

}  // namespace p2p::quic
