/*
 * Parses an inference task from a command's parameters, checks it, locates a llama-cli executable
 * and a model file, and then either runs llama-cli or builds a placeholder answer. Model lookup
 * tries a fixed order of candidates. Each file name or path taken from the request is either
 * looked up as a plain name in the model directories or resolved and confined to them; the
 * environment's LLAMA_GGUF_PATH alone is taken as given. Both kinds of answer are JSON maps with
 * the output, model name and latency, and placeholders add what was found and why no real run took
 * place.
 */
#include "inference/ai_inference_handler.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "inference/llama_cpp_runner.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDefaultMaxTokens = 256;
constexpr double kDefaultTemperature = 0.7;
constexpr double kDefaultTopP = 0.9;
constexpr std::uint64_t kPlaceholderTokens = 100;
constexpr std::string_view kDefaultModelFile = "mistral-7b-instruct-v0.2.Q4_K_M.gguf";
constexpr std::string_view kDefaultShardFile = "shards/shard-0.gguf";

InferenceError error(InferenceErrorKind kind, std::string text) { return InferenceError{kind, std::move(text)}; }

const JsonValue* find_param(const JsonMap& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

std::optional<std::string> string_param(const JsonMap& params, const char* key) {
  const JsonValue* v = find_param(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint32_t> u32_param(const JsonMap& params, const char* key) {
  const JsonValue* v = find_param(params, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto wide = v->get<std::uint64_t>();
  // Saturates rather than wrapping: 5000000000 becomes 4294967295. A negative or fractional number
  // is not unsigned, so it counts as absent.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<double> double_param(const JsonMap& params, const char* key) {
  const JsonValue* v = find_param(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Any JSON number is accepted, integers included, so a temperature of 1 reads as 1.0.
  return v->get<double>();
}

fs::path at_base(const InferenceConfig& config, const fs::path& path) {
  // Absolute paths are kept as they are. A relative path is joined to working_dir only when that
  // is set; otherwise it stays relative to the current directory.
  return path.is_relative() && !config.working_dir.empty() ? config.working_dir / path : path;
}

bool is_model_file(const fs::path& path) {
  std::error_code ec;
  // Errors such as a missing file or denied access give false instead of throwing. The status
  // follows symbolic links, so a link to a regular file counts.
  return fs::is_regular_file(path, ec);
}

// A single file name: no directory part, nothing that climbs.
bool is_plain_name(std::string_view name) {
  // "m.gguf" passes, while "a/m.gguf", ".." and "" do not.
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The part of `child` below `dir`, when `child` lies strictly inside it.
std::optional<fs::path> below(const fs::path& child, const fs::path& dir) {
  // Compares whole path elements, not characters, so /models2/x does not count as below /models.
  // Example: /srv/models/a/m.gguf under /srv/models gives a/m.gguf, and a child equal to the
  // directory gives nothing.
  auto c = child.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++c) {
    if (c == child.end() || *c != *d) return std::nullopt;
  }
  if (c == child.end()) return std::nullopt;
  fs::path rest;
  for (; c != child.end(); ++c) rest /= *c;
  return rest;
}

// A path with directory parts is accepted only when it resolves, symbolic
// links included, to a regular file inside one of the model directories. It
// is handed on in its resolved form under the directory as configured, so it
// cannot change meaning later, cannot read as an option, and shows no more of
// the host's layout than the configuration does.
std::optional<fs::path> confined(const InferenceConfig& config, const fs::path& located) {
  std::error_code ec;
  // Canonicalizing removes ".." and symbolic links, so the containment test sees where the path
  // really leads. A path that does not exist fails at this point.
  const fs::path real = fs::canonical(located, ec);
  if (ec || !is_model_file(real)) return std::nullopt;
  for (const auto& dir : config.model_dirs) {
    const fs::path base = at_base(config, dir);
    const fs::path real_dir = fs::canonical(base, ec);
    // A model directory that cannot be canonicalized, for example because it is missing, is
    // skipped and the next one is tried.
    if (ec) continue;
    if (auto rest = below(real, real_dir)) return base / *rest;
  }
  return std::nullopt;
}

// A file named by a peer: a plain name is looked up in the model directories,
// anything else must resolve inside them.
std::optional<fs::path> peer_named_file(const InferenceConfig& config, std::string_view text) {
  // An empty name is refused here, and so is a name with an embedded NUL, before it reaches
  // file-system calls that would stop reading at the NUL.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_plain_name(text)) return confined(config, at_base(config, fs::path(text)));
  // Plain names are tried in the configured order of directories and the first regular file wins,
  // so an earlier directory shadows a later one.
  for (const auto& dir : config.model_dirs) {
    fs::path candidate = at_base(config, dir) / fs::path(text);
    if (is_model_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool names_a_file(std::string_view name) {
  // A separator of either kind, or a ".gguf" ending in any letter case, marks the name as a file:
  // "model.GGUF" qualifies, "my-model" does not. Only the name's character is lowered because
  // kSuffix is already lowercase.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
  constexpr std::string_view kSuffix = ".gguf";
  if (name.size() < kSuffix.size()) return false;
  auto tail = name.substr(name.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and the remaining nanoseconds are added as doubles: 1.5 s gives (1 + 0.5)·1000 =
  // 1500 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

std::string_view fallback_reason(bool cli_found, bool model_found) {
  if (!cli_found && !model_found) return "missing_llama_cli_and_model";
  if (!cli_found) return "missing_llama_cli";
  if (!model_found) return "missing_model";
  // Reached when both were found but the input was not a single string, for example a batch array.
  return "unknown";
}

JsonMap placeholder_answer(const AIInferenceRequest& request, std::string output,
                           std::chrono::steady_clock::time_point start, const InferenceConfig& config,
                           const Environment& env) {
  JsonMap result;
  result["output"] = std::move(output);
  result["model"] = request.model_name;
  // A fixed count that does not measure the placeholder text.
  result["tokens_used"] = kPlaceholderTokens;
  result["backend"] = "mock";
  result["latency_ms"] = elapsed_ms(start);
  // Looked up afresh: these entries report the machine as it is now.
  const bool cli_found = find_llama_cli(env, LlamaCliSearch{config.working_dir}).has_value();
  const auto model = resolve_model_path(request, config, env);
  result["llama_cli_found"] = cli_found;
  // A missing model is written as JSON null rather than left out, so every placeholder answer has
  // this member.
  result["resolved_model_path"] = model ? JsonValue(path_text(*model)) : JsonValue(nullptr);
  result["fallback_reason"] = std::string(fallback_reason(cli_found, model.has_value()));
  return result;
}

}  // namespace

std::expected<AIInferenceRequest, InferenceError> AIInferenceRequest::from_command(const Command& command) {
  return from_params(command.command, command.params);
}

std::expected<AIInferenceRequest, InferenceError> AIInferenceRequest::from_params(std::string_view command,
                                                                                  const JsonMap& params) {
  // The checks run in a fixed order, so a command with several faults reports the first one:
  // command name, then task_type, model_name and input_data.
  if (command != "EXECUTE_TASK") return std::unexpected(error(InferenceErrorKind::not_execute_task, "Command is not EXECUTE_TASK"));
  const auto task_type = string_param(params, "task_type");
  if (!task_type) return std::unexpected(error(InferenceErrorKind::missing_parameter, "Missing task_type parameter"));
  if (*task_type != "ai_inference") {
    return std::unexpected(
        error(InferenceErrorKind::wrong_task_type, fmt::format("Task type is not ai_inference, got: {}", *task_type)));
  }
  AIInferenceRequest request;
  auto model_name = string_param(params, "model_name");
  if (!model_name) return std::unexpected(error(InferenceErrorKind::missing_parameter, "Missing model_name parameter"));
  request.model_name = std::move(*model_name);
  request.model_path = string_param(params, "model_path");
  const JsonValue* input = find_param(params, "input_data");
  if (input == nullptr) return std::unexpected(error(InferenceErrorKind::missing_parameter, "Missing input_data parameter"));
  // input_data may be any JSON value, null included; only its absence is an error.
  request.input_data = *input;
  request.max_tokens = u32_param(params, "max_tokens");
  request.timeout_seconds = u32_param(params, "timeout_seconds");
  request.temperature = double_param(params, "temperature");
  request.top_p = double_param(params, "top_p");
  // A stream value that is not a boolean is ignored like other optional parameters of the wrong
  // kind, leaving stream unset.
  if (const JsonValue* v = find_param(params, "stream"); v != nullptr && v->is_boolean()) request.stream = v->get<bool>();
  request.priority = string_param(params, "priority");
  return request;
}

std::expected<void, InferenceError> AIInferenceRequest::validate() const {
  auto invalid = [](const char* text) { return std::unexpected(error(InferenceErrorKind::invalid_request, text)); };
  if (model_name.empty()) return invalid("Model name cannot be empty");
  // Only empty strings and empty arrays are refused. Numbers, objects and null pass here and later
  // receive the plain placeholder answer.
  if (input_data.is_string() && input_data.get_ref<const std::string&>().empty()) return invalid("Input data cannot be empty");
  if (input_data.is_array() && input_data.empty()) return invalid("Input data array cannot be empty");
  if (temperature && (*temperature < 0.0 || *temperature > 2.0)) return invalid("Temperature must be between 0.0 and 2.0");
  if (top_p && (*top_p < 0.0 || *top_p > 1.0)) return invalid("top_p must be between 0.0 and 1.0");
  return {};
}

std::optional<fs::path> resolve_model_path(const AIInferenceRequest& request, const InferenceConfig& config,
                                           const Environment& env) {
  // If the request's model_path does not resolve inside the model directories, the search moves on
  // to the next candidate instead of failing.
  if (request.model_path) {
    if (auto found = peer_named_file(config, *request.model_path)) return found;
  }
  // The operator's own setting: trusted as given.
  if (auto configured = env.get("LLAMA_GGUF_PATH"); configured && is_valid_utf8(*configured) && !configured->empty()) {
    fs::path path = at_base(config, fs::path(*configured));
    if (is_model_file(path)) return path;
  }
  if (names_a_file(request.model_name)) {
    if (auto found = peer_named_file(config, request.model_name)) return found;
  }
  // The model name with ".gguf" appended: "small-model" tries models_cache/small-model.gguf. A
  // name with a slash is confined like model_path, while a plain name is taken directly from each
  // directory.
  if (request.model_name.find('\0') == std::string::npos) {
    const std::string file_name = request.model_name + ".gguf";
    for (const auto& dir : config.model_dirs) {
      const fs::path candidate = at_base(config, dir) / fs::path(file_name);
      if (!is_plain_name(file_name)) {
        if (auto found = confined(config, candidate)) return found;
      } else if (is_model_file(candidate)) {
        return candidate;
      }
    }
  }
  // Last resort: the default model file, then the default shard file, looked for only in the first
  // model directory.
  if (!config.model_dirs.empty()) {
    const fs::path cache = at_base(config, config.model_dirs.front());
    for (std::string_view name : {kDefaultModelFile, kDefaultShardFile}) {
      fs::path candidate = cache / fs::path(name);
      if (is_model_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::expected<JsonMap, InferenceError> run_ai_inference(const AIInferenceRequest& request,
                                                        const InferenceConfig& config, const Environment& env) {
  if (auto valid = request.validate(); !valid) return std::unexpected(valid.error());
  const auto start = std::chrono::steady_clock::now();

  // Arrays and other non-string inputs never reach llama-cli. Their placeholder output either
  // names the batch size or is a fixed text.
  if (request.input_data.is_array()) {
    return placeholder_answer(request, fmt::format("AI Response to batch of {} items", request.input_data.size()), start,
                              config, env);
  }
  if (!request.input_data.is_string()) return placeholder_answer(request, "AI Response", start, config, env);

  const auto& prompt = request.input_data.get_ref<const std::string&>();
  const auto executable = find_llama_cli(env, LlamaCliSearch{config.working_dir});
  const auto model = resolve_model_path(request, config, env);
  // When either one is missing, placeholder_answer repeats both lookups to report what it found.
  if (!executable || !model) return placeholder_answer(request, "AI Response to: " + prompt, start, config, env);

  // Unset sampling values fall back to 256 tokens, temperature 0.7 and top_p 0.9, and threads is
  // left unset.
  const LlamaCliRun run{
      .executable = *executable,
      .model = *model,
      .prompt = prompt,
      .max_tokens = request.max_tokens.value_or(kDefaultMaxTokens),
      .temperature = request.temperature.value_or(kDefaultTemperature),
      .top_p = request.top_p.value_or(kDefaultTopP),
      .threads = std::nullopt,
  };
  auto answer = run_llama_cli(run, config.limits);
  // A failed run is returned to the caller as an error, not as a placeholder; only the runner's
  // text is kept, under the llama_cli kind.
  if (!answer) return std::unexpected(error(InferenceErrorKind::llama_cli, std::move(answer.error().text)));

  JsonMap result;
  result["output"] = std::move(*answer);
  result["model"] = request.model_name;
  result["backend"] = "llama.cpp";
  result["llama_cli"] = path_text(*executable);
  result["model_path"] = path_text(*model);
  result["latency_ms"] = elapsed_ms(start);
  return result;
}

std::expected<JsonMap, InferenceError> run_ai_inference(const AIInferenceRequest& request) {
  // InferenceConfig{} searches only models_cache relative to the current directory and uses
  // default child limits.
  return run_ai_inference(request, InferenceConfig{}, Environment::of_process());
}

}  // namespace corvane
