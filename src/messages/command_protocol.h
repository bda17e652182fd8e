#pragma once

// The command language of "/json-message/1.0": a Command is the text of a
// request message, a CommandResponse the text of the reply.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "json/value.h"

namespace corvane {

struct Command {
  std::string command;     // name in upper snake case, e.g. "EXECUTE_TASK"
  std::string request_id;  // chosen by the sender, echoed in the response
  std::string from;        // the sender as it names itself
  std::optional<std::string> to;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  JsonMap params;

  friend bool operator==(const Command&, const Command&) = default;
};

// Read from an object, or from an array of exactly six elements (`to` present,
// possibly null).
constexpr auto json_record(std::type_identity<Command>) {
  return json::record("Command", json::field("command", &Command::command),
                      json::field("request_id", &Command::request_id), json::field("from", &Command::from),
                      json::field("to", &Command::to), json::field("timestamp", &Command::timestamp),
                      json::field("params", &Command::params));
}

// Reads a command from the text of a request message.
std::expected<Command, json::Error> parse_command(std::string_view text);

enum class ResponseStatus { Success, Error, Timeout };

constexpr auto json_enum(std::type_identity<ResponseStatus>) {
  return std::array{std::pair{ResponseStatus::Success, std::string_view("success")},
                    std::pair{ResponseStatus::Error, std::string_view("error")},
                    std::pair{ResponseStatus::Timeout, std::string_view("timeout")}};
}

// "Success", "Error", "Timeout".
std::string_view debug_text(ResponseStatus status);

struct CommandResponse {
  std::string command;
  std::string request_id;
  std::string from;  // the answering node
  std::string to;    // the command's sender
  std::uint64_t timestamp = 0;
  ResponseStatus status = ResponseStatus::Success;
  std::optional<JsonMap> result;     // present exactly on success
  std::optional<std::string> error;  // present exactly on error

  // A success carrying `result`, stamped with the current wall-clock time.
  static CommandResponse success(std::string_view command, std::string_view request_id, std::string_view from,
                                 std::string_view to, JsonMap result);
  static CommandResponse success(std::string_view command, std::string_view request_id, std::string_view from,
                                 std::string_view to, JsonMap result, std::chrono::system_clock::time_point now);
  // An error carrying `error` as its reason (the constructor the protocol calls
  // `error`, a name the field takes here).
  static CommandResponse failure(std::string_view command, std::string_view request_id, std::string_view from,
                                 std::string_view to, std::string_view error);
  static CommandResponse failure(std::string_view command, std::string_view request_id, std::string_view from,
                                 std::string_view to, std::string_view error,
                                 std::chrono::system_clock::time_point now);

  friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// All eight keys are always written; an absent result or error as null.
constexpr auto json_record(std::type_identity<CommandResponse>) {
  return json::record("CommandResponse", json::field("command", &CommandResponse::command),
                      json::field("request_id", &CommandResponse::request_id),
                      json::field("from", &CommandResponse::from), json::field("to", &CommandResponse::to),
                      json::field("timestamp", &CommandResponse::timestamp),
                      json::field("status", &CommandResponse::status),
                      json::field("result", &CommandResponse::result), json::field("error", &CommandResponse::error));
}

// Reads a response from the text of a reply message (for clients and tests;
// the shard node only writes responses, with json::write).
std::expected<CommandResponse, json::Error> parse_command_response(std::string_view text);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ResponseStatus> : fmt::formatter<std::string_view> {
  auto format(corvane::ResponseStatus s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::debug_text(s), ctx);
  }
};
