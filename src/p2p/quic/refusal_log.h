#pragma once

// Keeps a flood from turning into a flood of log lines: the first event of a
// kind is printed as it is; the ones that follow within an interval are only
// counted and summed up in one line when the interval ends.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace p2p::quic {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Summaries read "[QUIC] <verb> <count> <noun> in the last <interval>: <reason>".
  struct Kind {
    std::string verb;    // "refused"
    std::string noun;    // "Initials"
    std::string reason;  // "connection limit of 1024 reached"
    auto operator<=>(const Kind&) const = default;
  };

  explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

  // `line` when it is to be printed now; otherwise the event is counted.
  std::optional<std::string> note(const Kind& kind, std::string line, Clock::time_point now);
  // At or after `due()`: one summary line per kind counted in the interval
  // (none when the interval was quiet, which ends it).
  std::vector<std::string> flush(Clock::time_point now);
  // When `flush` is next wanted; empty when nothing is counted or open.
  std::optional<Clock::time_point> due() const;

 private:
  std::string summary(const Kind& kind, std::size_t count) const;

  struct Window {
    Clock::time_point start;
    std::size_t counted = 0;
  };
  std::chrono::milliseconds interval_;
  std::map<Kind, Window> open_;
};

}  // namespace p2p::quic
