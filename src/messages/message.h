#pragma once

// The one record of the "/json-message/1.0" protocol, in both directions: a
// request carries the JSON text of a Command in `message`, a reply that of a
// CommandResponse. The payload travels as a JSON string, never as a nested
// object.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace corvane {

struct JsonMessage {
  std::string from;     // the sender; a shard node puts its own peer id
  std::string message;  // the payload text
  std::uint64_t timestamp = 0;                // seconds since the Unix epoch
  std::optional<std::uint64_t> send_time_ms;  // milliseconds since the Unix epoch

  // A message stamped with the current wall-clock time, `send_time_ms` present.
  // (The constructor the protocol calls `new`.) A clock before the epoch
  // stamps 0.
  static JsonMessage create(std::string from, std::string message);
  static JsonMessage create(std::string from, std::string message, std::chrono::system_clock::time_point now);

  friend bool operator==(const JsonMessage&, const JsonMessage&) = default;
};

// Keys written in this order; the array form holds three or four elements.
constexpr auto json_record(std::type_identity<JsonMessage>) {
  return json::record("JsonMessage", json::field("from", &JsonMessage::from),
                      json::field("message", &JsonMessage::message),
                      json::field("timestamp", &JsonMessage::timestamp),
                      json::field("send_time_ms", &JsonMessage::send_time_ms))
      .min_array_elements(3);
}

// Reads one message from a whole body.
std::expected<JsonMessage, json::Error> parse_json_message(std::string_view text);

// JsonMessage { from: "a", message: "b", timestamp: 5, send_time_ms: Some(7) }
std::string debug_text(const JsonMessage& message);

}  // namespace corvane
