#pragma once

// Turns an "EXECUTE_TASK" command of task type "ai_inference" into an answer:
// a real llama-cli run when both the program and a model file are found on
// this machine, otherwise a placeholder answer that says what was missing.
// Prints nothing; the caller reports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "inference/child_process.h"
#include "messages/command_protocol.h"
#include "base/environment.h"
#include "json/value.h"

namespace corvane {

struct InferenceConfig {
  // Where model files named by peers may be found; a peer's name or path never
  // reaches a file outside these. The first is also the model cache holding
  // the default model and the default shard.
  std::vector<std::filesystem::path> model_dirs{"models_cache"};
  // Base of relative paths; empty means the process's current directory.
  std::filesystem::path working_dir;
  // Bounds of one llama-cli run (time, kept output).
  ChildLimits limits{};
};

enum class InferenceErrorKind { not_execute_task, missing_parameter, wrong_task_type, invalid_request, llama_cli };

struct InferenceError {
  InferenceErrorKind kind;
  // The sentence sent back to the requesting peer.
  std::string text;
};

struct AIInferenceRequest {
  std::string model_name;
  std::optional<std::string> model_path{};
  // The prompt when a string; any JSON value is carried as sent.
  JsonValue input_data;
  std::optional<std::uint32_t> max_tokens{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<bool> stream{};
  std::optional<std::string> priority{};
  std::optional<std::uint32_t> timeout_seconds{};

  // Reads the request from an "EXECUTE_TASK" command; only its name and
  // parameters are looked at. Wrong-kind optional parameters count as absent;
  // unsigned values beyond 32 bits are saturated rather than cut to their low
  // bits.
  static std::expected<AIInferenceRequest, InferenceError> from_command(const Command& command);
  static std::expected<AIInferenceRequest, InferenceError> from_params(std::string_view command,
                                                                       const JsonMap& params);

  std::expected<void, InferenceError> validate() const;
};

// The model file for the request: the first existing regular file among the
// request's model path, LLAMA_GGUF_PATH, the model name (when it looks like a
// file), <model dir>/<name>.gguf and the default model and shard files.
std::optional<std::filesystem::path> resolve_model_path(const AIInferenceRequest& request,
                                                        const InferenceConfig& config, const Environment& env);

// Validates the request and answers it; blocks for a whole llama-cli run.
std::expected<JsonMap, InferenceError> run_ai_inference(const AIInferenceRequest& request,
                                                        const InferenceConfig& config, const Environment& env);

// The same with the default configuration and the process environment as it
// stands now.
std::expected<JsonMap, InferenceError> run_ai_inference(const AIInferenceRequest& request);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::InferenceError> : fmt::formatter<std::string_view> {
  auto format(const corvane::InferenceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
