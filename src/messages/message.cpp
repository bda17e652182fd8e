/*
 * Builds and reads JsonMessage records and renders them for debugging. create stamps both the
 * seconds field and the milliseconds field from a single time point, so the two describe the same
 * instant.
 */
#include "messages/message.h"

#include <fmt/format.h>

#include "console/debug_text.h"
#include "base/unix_time.h"

namespace corvane {

JsonMessage JsonMessage::create(std::string from, std::string message) {
  return create(std::move(from), std::move(message), std::chrono::system_clock::now());
}

JsonMessage JsonMessage::create(std::string from, std::string message, std::chrono::system_clock::time_point now) {
  // A time before the epoch gives a negative count, which is clamped to 0 below instead of
  // wrapping in the unsigned cast.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return JsonMessage{
      .from = std::move(from),
      .message = std::move(message),
      .timestamp = unix_seconds(now),
      .send_time_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms),
  };
}

std::expected<JsonMessage, json::Error> parse_json_message(std::string_view text) {
  return json::read<JsonMessage>(text);
}

std::string debug_text(const JsonMessage& m) {
  // Doubled braces print literal ones; an absent send_time_ms prints None and a present one
  // Some(n).
  return fmt::format("JsonMessage {{ from: {}, message: {}, timestamp: {}, send_time_ms: {} }}", debug_quoted(m.from),
                     debug_quoted(m.message), m.timestamp,
                     m.send_time_ms ? fmt::format("Some({})", *m.send_time_ms) : std::string("None"));
}

}  // namespace corvane
