/*
 * Reads commands and responses from JSON text, and builds responses. The parse functions hand the
 * text to json::read, which follows the json_record field lists in the header. Each response
 * factory has one form taking the time and one reading the system clock. Both outcomes start from
 * stamped and then set only the status and the single payload their outcome carries, so result and
 * error never both appear.
 */
#include "messages/command_protocol.h"

#include "base/unix_time.h"

namespace corvane {
namespace {

// The part both outcomes share; result and error are left absent.
CommandResponse stamped(std::string_view command, std::string_view request_id, std::string_view from,
                        std::string_view to, std::chrono::system_clock::time_point now) {
  CommandResponse r;
  r.command = command;
  r.request_id = request_id;
  r.from = from;
  r.to = to;
  // Whole seconds since the epoch, computed by unix_seconds from the given time point.
  r.timestamp = unix_seconds(now);
  return r;
}

}  // namespace

std::expected<Command, json::Error> parse_command(std::string_view text) { return json::read<Command>(text); }

std::expected<CommandResponse, json::Error> parse_command_response(std::string_view text) {
  return json::read<CommandResponse>(text);
}

std::string_view debug_text(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Success: return "Success";
    case ResponseStatus::Error: return "Error";
    case ResponseStatus::Timeout: return "Timeout";
  }
  // Reached only for a value outside the three enumerators, e.g. one cast from an integer.
  return "Error";
}

CommandResponse CommandResponse::success(std::string_view command, std::string_view request_id, std::string_view from,
                                         std::string_view to, JsonMap result) {
  // Reads the clock once here; the overload below does the work, so tests can pass a fixed time.
  return success(command, request_id, from, to, std::move(result), std::chrono::system_clock::now());
}

CommandResponse CommandResponse::success(std::string_view command, std::string_view request_id, std::string_view from,
                                         std::string_view to, JsonMap result,
                                         std::chrono::system_clock::time_point now) {
  CommandResponse r = stamped(command, request_id, from, to, now);
  r.status = ResponseStatus::Success;
  r.result = std::move(result);
  return r;
}

CommandResponse CommandResponse::failure(std::string_view command, std::string_view request_id, std::string_view from,
                                         std::string_view to, std::string_view error) {
  return failure(command, request_id, from, to, error, std::chrono::system_clock::now());
}

CommandResponse CommandResponse::failure(std::string_view command, std::string_view request_id, std::string_view from,
                                         std::string_view to, std::string_view error,
                                         std::chrono::system_clock::time_point now) {
  CommandResponse r = stamped(command, request_id, from, to, now);
  // Neither factory produces Timeout; a failure is always Error.
  r.status = ResponseStatus::Error;
  r.error = std::string(error);
  return r;
}

}  // namespace corvane
