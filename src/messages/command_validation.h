#pragma once

// Whether a parsed Command may be executed. Validation reads only the command
// and the wall clock; the first failed check is the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "messages/command_protocol.h"

namespace corvane {

inline constexpr std::size_t kMaxInputDataBytes = 1'000'000;
inline constexpr std::uint64_t kMaxShardId = 1000;
inline constexpr std::uint64_t kMaxTokensLimit = 100'000;
inline constexpr std::uint64_t kMaxLayerIndex = 10'000;
// A command's timestamp may lead the local clock by this much, or lag it by
// kMaxTimestampAgeSeconds.
inline constexpr std::uint64_t kMaxTimestampLeadSeconds = 60;
inline constexpr std::uint64_t kMaxTimestampAgeSeconds = 300;

enum class ValidationErrorKind { MissingField, InvalidType, InvalidRange, InvalidValue, MalformedInput };

struct ValidationError {
  ValidationErrorKind kind = ValidationErrorKind::MalformedInput;
  std::string field;   // empty for MalformedInput
  std::string detail;  // the expected type for InvalidType, else the message

  static ValidationError missing_field(std::string field);
  static ValidationError invalid_type(std::string field, std::string expected);
  static ValidationError invalid_range(std::string field, std::string message);
  static ValidationError invalid_value(std::string field, std::string message);
  static ValidationError malformed_input(std::string message);

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// "Missing required field: shard_id", "Invalid type for field 'x': expected u64", ...
std::string display_text(const ValidationError& error);

using ValidationResult = std::expected<void, ValidationError>;

// Each takes the current time as an optional last argument (tests pin it).
ValidationResult validate_command(const Command& command);
ValidationResult validate_command(const Command& command, std::chrono::system_clock::time_point now);
ValidationResult validate_command_structure(const Command& command);
ValidationResult validate_command_structure(const Command& command, std::chrono::system_clock::time_point now);
ValidationResult validate_get_capabilities(const Command& command);
ValidationResult validate_get_capabilities(const Command& command, std::chrono::system_clock::time_point now);
ValidationResult validate_load_shard(const Command& command);
ValidationResult validate_load_shard(const Command& command, std::chrono::system_clock::time_point now);
ValidationResult validate_execute_task(const Command& command);
ValidationResult validate_execute_task(const Command& command, std::chrono::system_clock::time_point now);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ValidationError> : fmt::formatter<std::string_view> {
  auto format(const corvane::ValidationError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::display_text(e), ctx);
  }
};
