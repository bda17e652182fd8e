/*
 * Finds the llama-cli program and runs it once per prompt through run_child_process.
 * find_llama_cli tries the LLAMA_CPP_CLI variable, then fixed build paths, then PATH.
 * llama_cli_arguments builds the argument list and falls back to default_llama_threads for the
 * thread count. run_llama_cli checks the prompt and the model file, sends the prompt, and turns
 * each child failure kind into a message; on a clean exit it returns what llama_cli_answer
 * extracts from the output.
 */
#include "inference/llama_cpp_runner.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace corvane {
namespace {

// Tried in this order relative to the search's working_dir, before PATH is consulted.
constexpr std::array<std::string_view, 6> kBuildLocations{
    "llama.cpp/build/bin/llama-cli",
    "llama.cpp/build/bin/Release/llama-cli.exe",
    "llama.cpp/build/bin/Release/llama.exe",
    "llama.cpp/build/bin/Debug/llama-cli.exe",
    "llama.cpp/build/bin/Debug/llama.exe",
    "llama.cpp/bin/llama-cli.exe",
};

constexpr std::uint32_t kMaxDefaultThreads = 16;
constexpr std::uint32_t kFallbackThreads = 4;

// An empty working_dir leaves the path relative, to be resolved against the current directory at
// lookup time. Joining an absolute path, as most PATH entries are, yields that path unchanged, so
// working_dir only affects relative entries.
std::filesystem::path under(const LlamaCliSearch& search, const std::filesystem::path& relative) {
  return search.working_dir.empty() ? relative : search.working_dir / relative;
}

std::string_view trimmed_text(const std::string& text) { return trim_white_space(text); }

}  // namespace

// stat follows links. Any of the owner, group or other execute bits counts, without checking which
// one applies to this process.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> find_llama_cli(const Environment& env, const LlamaCliSearch& search) {
  // A value that is invalid UTF-8 or only whitespace is skipped and the search goes on. Any other
  // value is returned without checking that the file exists.
  if (auto configured = env.get("LLAMA_CPP_CLI"); configured && is_valid_utf8(*configured)) {
    const auto value = trim_white_space(*configured);
    if (!value.empty()) return std::filesystem::path(std::string(value));
  }
  for (std::string_view candidate : kBuildLocations) {
    auto path = under(search, std::filesystem::path(candidate));
    if (is_executable_file(path)) return path;
  }
  const auto search_path = env.get("PATH");
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  for (;;) {
    // Splits by hand on ':'. "a::b" yields the entries a, empty and b, and the empty one means
    // llama-cli directly under working_dir or the current directory.
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry stands for the current directory.
    auto path = entry.empty() ? under(search, "llama-cli") : under(search, std::filesystem::path(entry) / "llama-cli");
    if (is_executable_file(path)) return path;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_llama_cli() { return find_llama_cli(Environment::of_process()); }

// Prefers the affinity mask, which counts only the CPUs this process may run on. 32 allowed CPUs
// give 16 and 6 give 6; a count of 0 (unknown) gives 4.
std::uint32_t default_llama_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint32_t count = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    count = static_cast<std::uint32_t>(CPU_COUNT(&set));
  } else {
    count = std::thread::hardware_concurrency();
  }
  if (count == 0) return kFallbackThreads;
  return std::min(count, kMaxDefaultThreads);
}

// Floating values are formatted with three decimals, so a temperature of 0.7 is passed as 0.700.
std::vector<std::string> llama_cli_arguments(const LlamaCliRun& run) {
  return {
      "-m",
      run.model.native(),
      "-n",
      fmt::format("{}", run.max_tokens),
      "--temp",
      fmt::format("{:.3f}", run.temperature),
      "--top-p",
      fmt::format("{:.3f}", run.top_p),
      "-t",
      fmt::format("{}", run.threads.value_or(default_llama_threads())),
  };
}

std::string llama_cli_answer(std::string_view standard_output, std::string_view standard_error,
                             std::string_view prompt) {
  // Invalid UTF-8 is repaired first, so the prompt search and the returned text both work on valid
  // text.
  const std::string text = to_valid_utf8(standard_output);
  std::string_view stretch = text;
  // Some builds echo the prompt before the answer (and again when they loop
  // back for more input); keep what lies between the first two echoes.
  if (const auto first = prompt.empty() ? std::string_view::npos : stretch.find(prompt);
      first != std::string_view::npos) {
    // With prompt "Hi" and output "Hi\nHello\nHi", the stretch after the first echo runs up to the
    // second; it is "\nHello\n", trimmed to "Hello".
    stretch.remove_prefix(first + prompt.size());
    if (const auto second = stretch.find(prompt); second != std::string_view::npos) stretch = stretch.substr(0, second);
  }
  // If standard output holds nothing but whitespace and echoes, the trimmed standard error is
  // returned instead, and that may be empty.
  if (auto answer = trim_white_space(stretch); !answer.empty()) return std::string(answer);
  const std::string errors = to_valid_utf8(standard_error);
  return std::string(trimmed_text(errors));
}

std::expected<std::string, LlamaCliError> run_llama_cli(const LlamaCliRun& run, const ChildLimits& limits) {
  // A prompt of only whitespace is refused before anything is checked or started.
  if (trim_white_space(run.prompt).empty()) {
    return std::unexpected(LlamaCliError{LlamaCliErrorKind::prompt_empty, "Prompt is empty"});
  }
  // Only existence is checked here; a directory or unreadable file is for
  // llama-cli itself to refuse.
  struct stat model_stat {};
  if (::stat(run.model.c_str(), &model_stat) != 0) {
    return std::unexpected(LlamaCliError{LlamaCliErrorKind::model_not_found,
                                         fmt::format("Model file not found: {}", path_text(run.model))});
  }

  // The prompt is sent followed by exactly one newline; closing the pipe afterwards gives the
  // child end of file.
  std::string input;
  input.reserve(run.prompt.size() + 1);
  input.append(run.prompt);
  input.push_back('\n');

  auto outcome = run_child_process(run.executable, llama_cli_arguments(run), input, limits);
  if (!outcome) {
    // os_error is 0 for a timeout; the timed_out message does not use this text.
    const std::string reason = os_error_text(outcome.error().os_error);
    switch (outcome.error().kind) {
      case ChildErrorKind::spawn:
        return std::unexpected(LlamaCliError{
            LlamaCliErrorKind::spawn_failed,
            fmt::format("Failed to spawn llama-cli ({}): {}", path_text(run.executable), reason)});
      case ChildErrorKind::write_input:
        return std::unexpected(LlamaCliError{LlamaCliErrorKind::write_failed,
                                             fmt::format("Failed to write prompt to llama-cli stdin: {}", reason)});
      case ChildErrorKind::wait:
        return std::unexpected(
            LlamaCliError{LlamaCliErrorKind::wait_failed, fmt::format("Failed to wait for llama-cli: {}", reason)});
      case ChildErrorKind::timed_out:
        return std::unexpected(LlamaCliError{
            LlamaCliErrorKind::timed_out,
            fmt::format("llama-cli timed out after {:g} s and was stopped",
                        std::chrono::duration<double>(limits.time_limit).count())});
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return std::unexpected(LlamaCliError{LlamaCliErrorKind::wait_failed, "Failed to wait for llama-cli"});
  }
  const int status = outcome->wait_status;
  // A child killed by a signal, or one exiting with a nonzero code, counts as failed, and its
  // trimmed standard error becomes the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string errors = to_valid_utf8(outcome->standard_error);
    return std::unexpected(
        LlamaCliError{LlamaCliErrorKind::exit_failed, fmt::format("llama-cli failed: {}", trimmed_text(errors))});
  }
  return llama_cli_answer(outcome->standard_output, outcome->standard_error, run.prompt);
}

}  // namespace corvane
