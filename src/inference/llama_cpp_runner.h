#pragma once

// Locates the llama.cpp command-line program `llama-cli` and runs it once for
// one prompt. Stateless: every call looks again and starts a fresh child.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "inference/child_process.h"
#include "base/environment.h"

namespace corvane {

enum class LlamaCliErrorKind { prompt_empty, model_not_found, spawn_failed, write_failed, wait_failed, exit_failed, timed_out };

struct LlamaCliError {
  LlamaCliErrorKind kind;
  // The full sentence handed back to the requesting peer.
  std::string text;
};

struct LlamaCliSearch {
  // Base of the relative candidates and of relative search-path entries;
  // empty means the process's current directory.
  std::filesystem::path working_dir;
};

// A regular file (links followed) with at least one execute bit set.
bool is_executable_file(const std::filesystem::path& path);

// "LLAMA_CPP_CLI" (trimmed, unchecked) first, then the fixed build locations
// under llama.cpp/, then "llama-cli" in each "PATH" entry in order.
std::optional<std::filesystem::path> find_llama_cli(const Environment& env, const LlamaCliSearch& search = {});
// The same with the process environment as it stands now.
std::optional<std::filesystem::path> find_llama_cli();

// The thread count passed when the caller gives none: the processors this
// process may run on, at most 16; 4 when that cannot be told.
std::uint32_t default_llama_threads();

struct LlamaCliRun {
  std::filesystem::path executable;
  std::filesystem::path model;
  std::string_view prompt;
  std::uint32_t max_tokens;
  double temperature;
  double top_p;
  std::optional<std::uint32_t> threads{};
};

// The ten arguments after the program name, in the order llama-cli is given them.
std::vector<std::string> llama_cli_arguments(const LlamaCliRun& run);

// The answer from llama-cli's output: the echoed prompt cut away, trimmed;
// standard error stands in when that leaves nothing.
std::string llama_cli_answer(std::string_view standard_output, std::string_view standard_error,
                             std::string_view prompt);

// Runs llama-cli with the prompt and one newline on its standard input.
// Blocks the calling thread until the child has ended or has been killed at
// the time limit.
std::expected<std::string, LlamaCliError> run_llama_cli(const LlamaCliRun& run, const ChildLimits& limits = {});

}  // namespace corvane

template <>
struct fmt::formatter<corvane::LlamaCliError> : fmt::formatter<std::string_view> {
  auto format(const corvane::LlamaCliError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
