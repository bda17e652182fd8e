/*
 * Decides whether a Command may run, answering with the first failed check as a ValidationError.
 * validate_command chooses a validator by command name. Every validator first runs
 * validate_command_structure, which demands a non-empty command, request_id and from, and a
 * timestamp within a window around the clock. It then checks its own parameters in a fixed order.
 * Each public function has an overload taking the time; the one without it reads the system clock
 * once and forwards.
 */
#include "messages/command_validation.h"

#include "json/number.h"
#include "base/unix_time.h"

namespace corvane {
namespace {

using Clock = std::chrono::system_clock;

const JsonValue* param(const Command& c, std::string_view key) {
  // Returns a pointer into c.params, valid only while the command lives and its params are
  // unchanged. The key is copied into a std::string for the lookup.
  const auto it = c.params.find(std::string(key));
  return it == c.params.end() ? nullptr : &it->second;
}

// A parameter checked as "u64": only a number of the unsigned-integer kind.
std::expected<std::uint64_t, ValidationError> as_u64(const JsonValue& v, std::string_view key) {
  // A number stored as a signed integer or a float fails here even if it is whole and
  // non-negative, reported as expected type u64.
  if (!v.is_number_unsigned()) return std::unexpected(ValidationError::invalid_type(std::string(key), "u64"));
  return v.get<std::uint64_t>();
}

ValidationResult expect_name(const Command& c, std::string_view expected) {
  if (c.command != expected) {
    return std::unexpected(
        ValidationError::invalid_value("command", fmt::format("Expected {}, got {}", expected, c.command)));
  }
  return {};
}

// An optional unsigned parameter bounded by `max`; returns its value if present.
std::expected<std::optional<std::uint64_t>, ValidationError> bounded_u64(const Command& c, std::string_view key,
                                                                        std::uint64_t max) {
  const JsonValue* v = param(c, key);
  // Absence counts as success with an empty optional, so callers that require the key must check
  // for it first.
  if (v == nullptr) return std::nullopt;
  auto n = as_u64(*v, key);
  if (!n) return std::unexpected(std::move(n.error()));
  // The maximum is inclusive: with max 1000, the value 1000 passes and 1001 fails with "shard_id
  // 1001 exceeds maximum 1000".
  if (*n > max) {
    return std::unexpected(
        ValidationError::invalid_range(std::string(key), fmt::format("{} {} exceeds maximum {}", key, *n, max)));
  }
  return *n;
}

}  // namespace

ValidationError ValidationError::missing_field(std::string field) {
  // Missing-field errors carry no detail; display_text prints only the field name.
  return {ValidationErrorKind::MissingField, std::move(field), {}};
}
ValidationError ValidationError::invalid_type(std::string field, std::string expected) {
  return {ValidationErrorKind::InvalidType, std::move(field), std::move(expected)};
}
ValidationError ValidationError::invalid_range(std::string field, std::string message) {
  return {ValidationErrorKind::InvalidRange, std::move(field), std::move(message)};
}
ValidationError ValidationError::invalid_value(std::string field, std::string message) {
  return {ValidationErrorKind::InvalidValue, std::move(field), std::move(message)};
}
ValidationError ValidationError::malformed_input(std::string message) {
  return {ValidationErrorKind::MalformedInput, {}, std::move(message)};
}

std::string display_text(const ValidationError& e) {
  switch (e.kind) {
    case ValidationErrorKind::MissingField: return fmt::format("Missing required field: {}", e.field);
    case ValidationErrorKind::InvalidType:
      return fmt::format("Invalid type for field '{}': expected {}", e.field, e.detail);
    case ValidationErrorKind::InvalidRange: return fmt::format("Invalid range for field '{}': {}", e.field, e.detail);
    case ValidationErrorKind::InvalidValue: return fmt::format("Invalid value for field '{}': {}", e.field, e.detail);
    case ValidationErrorKind::MalformedInput: return fmt::format("Malformed input: {}", e.detail);
  }
  // Covers a kind outside the enumerators, formatted like malformed input.
  return fmt::format("Malformed input: {}", e.detail);
}

ValidationResult validate_command(const Command& c) { return validate_command(c, Clock::now()); }

ValidationResult validate_command(const Command& c, Clock::time_point now) {
  if (c.command == "LOAD_SHARD") return validate_load_shard(c, now);
  if (c.command == "EXECUTE_TASK") return validate_execute_task(c, now);
  if (c.command == "GET_CAPABILITIES") return validate_get_capabilities(c, now);
  // A name other than the three known ones passes after the structural checks alone.
  return validate_command_structure(c, now);
}

ValidationResult validate_command_structure(const Command& c) { return validate_command_structure(c, Clock::now()); }

ValidationResult validate_command_structure(const Command& c, Clock::time_point now_point) {
  // Checks run in this order, so a command missing both command and from reports only command.
  if (c.command.empty()) return std::unexpected(ValidationError::missing_field("command"));
  if (c.request_id.empty()) return std::unexpected(ValidationError::missing_field("request_id"));
  if (c.from.empty()) return std::unexpected(ValidationError::missing_field("from"));
  // A clock before the epoch reads as 0: only near-zero timestamps then pass.
  const std::uint64_t now = unix_seconds(now_point);
  // Both bounds saturate instead of wrapping, and both are inclusive. With now at 1000 the window
  // is 700 to 1060, so 1060 passes and 1061 is too far in the future.
  const std::uint64_t latest =
      now > UINT64_MAX - kMaxTimestampLeadSeconds ? UINT64_MAX : now + kMaxTimestampLeadSeconds;
  // Before 300 seconds past the epoch the lower bound is 0, so no timestamp counts as too old.
  const std::uint64_t earliest = now < kMaxTimestampAgeSeconds ? 0 : now - kMaxTimestampAgeSeconds;
  if (c.timestamp > latest) {
    return std::unexpected(ValidationError::invalid_value(
        "timestamp", fmt::format("Timestamp {} is too far in future (now: {})", c.timestamp, now)));
  }
  if (c.timestamp < earliest) {
    return std::unexpected(ValidationError::invalid_value(
        "timestamp", fmt::format("Timestamp {} is too far in past (now: {})", c.timestamp, now)));
  }
  return {};
}

ValidationResult validate_get_capabilities(const Command& c) { return validate_get_capabilities(c, Clock::now()); }

ValidationResult validate_get_capabilities(const Command& c, Clock::time_point now) {
  if (auto r = validate_command_structure(c, now); !r) return r;
  // Redundant after dispatch by validate_command, but it rejects a different name when this
  // function is called directly.
  return expect_name(c, "GET_CAPABILITIES");
}

ValidationResult validate_load_shard(const Command& c) { return validate_load_shard(c, Clock::now()); }

ValidationResult validate_load_shard(const Command& c, Clock::time_point now) {
  if (auto r = validate_command_structure(c, now); !r) return r;
  if (auto r = expect_name(c, "LOAD_SHARD"); !r) return r;
  // bounded_u64 accepts a missing key, so the presence of LOAD_SHARD's required shard_id is
  // checked here.
  if (param(c, "shard_id") == nullptr) return std::unexpected(ValidationError::missing_field("shard_id"));
  if (auto r = bounded_u64(c, "shard_id", kMaxShardId); !r) return std::unexpected(std::move(r.error()));
  return {};
}

ValidationResult validate_execute_task(const Command& c) { return validate_execute_task(c, Clock::now()); }

ValidationResult validate_execute_task(const Command& c, Clock::time_point now) {
  if (auto r = validate_command_structure(c, now); !r) return r;
  if (auto r = expect_name(c, "EXECUTE_TASK"); !r) return r;

  // A task_type of the wrong type counts as missing.
  const JsonValue* task_type = param(c, "task_type");
  if (task_type == nullptr || !task_type->is_string()) {
    return std::unexpected(ValidationError::missing_field("task_type"));
  }
  const auto& task = task_type->get_ref<const std::string&>();
  if (task != "llama_fragment" && task != "ai_inference") {
    return std::unexpected(ValidationError::invalid_value(
        "task_type", fmt::format("Invalid task_type: {}. Must be 'llama_fragment' or 'ai_inference'", task)));
  }

  if (const JsonValue* input = param(c, "input_data")) {
    if (!input->is_string()) return std::unexpected(ValidationError::invalid_type("input_data", "string"));
    // Counts the bytes of the string, not its characters; the limit is 1,000,000 bytes.
    const std::size_t bytes = input->get_ref<const std::string&>().size();
    if (bytes > kMaxInputDataBytes) {
      return std::unexpected(ValidationError::invalid_range(
          "input_data", fmt::format("input_data length {} exceeds maximum 1MB", bytes)));
    }
  }

  if (const JsonValue* max_tokens = param(c, "max_tokens")) {
    auto n = as_u64(*max_tokens, "max_tokens");
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero is rejected; the accepted range is 1 to kMaxTokensLimit inclusive.
    if (*n < 1 || *n > kMaxTokensLimit) {
      return std::unexpected(ValidationError::invalid_range(
          "max_tokens", fmt::format("max_tokens {} must be between 1 and {}", *n, kMaxTokensLimit)));
    }
  }

  if (const JsonValue* temperature = param(c, "temperature")) {
    // Any number kind is accepted, with integers read as doubles, so 1 passes as 1.0. Both ends of
    // 0.0 to 2.0 are allowed.
    if (!temperature->is_number()) return std::unexpected(ValidationError::invalid_type("temperature", "f64"));
    const double t = temperature->get<double>();
    if (t < 0.0 || t > 2.0) {
      return std::unexpected(ValidationError::invalid_range(
          "temperature", fmt::format("temperature {} must be between 0.0 and 2.0", json::plain_decimal(t))));
    }
  }

  // Unlike for LOAD_SHARD, shard_id is optional here, but it is still type-checked and bounded.
  if (auto r = bounded_u64(c, "shard_id", kMaxShardId); !r) return std::unexpected(std::move(r.error()));
  auto layer_start = bounded_u64(c, "layer_start", kMaxLayerIndex);
  if (!layer_start) return std::unexpected(std::move(layer_start.error()));
  auto layer_end = bounded_u64(c, "layer_end", kMaxLayerIndex);
  if (!layer_end) return std::unexpected(std::move(layer_end.error()));
  // The order is compared only when both are present, and the two must differ: start 4 with end 4
  // fails.
  if (*layer_start && *layer_end && **layer_end <= **layer_start) {
    return std::unexpected(ValidationError::invalid_range(
        "layer_end", fmt::format("layer_end {} must be greater than layer_start {}", **layer_end, **layer_start)));
  }
  return {};
}

}  // namespace corvane
