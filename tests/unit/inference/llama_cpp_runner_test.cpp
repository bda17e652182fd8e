#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inference/llama_cpp_runner.h"
#include "scratch_dir.h"

namespace {

using corvane::LlamaCliErrorKind;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// Whatever descriptor the iterator itself holds is counted the same way on every call, so
// comparing two counts stays fair.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Signal 0 only probes. A zombie still exists and answers, so ESRCH shows the child was both
// killed and reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A set answer means success is expected; otherwise kind and error describe the expected failure.
struct Expect {
  std::optional<std::string> answer;
  LlamaCliErrorKind kind{};
  std::string error;
};

Expect answer(std::string text) { return Expect{std::move(text), {}, {}}; }
Expect failure(LlamaCliErrorKind kind, std::string text) { return Expect{std::nullopt, kind, std::move(text)}; }

// The defaults match the "arguments with defaults" case: 256 tokens, 0.700, 0.900. Leaving threads
// unset yields default_llama_threads().
struct DriverCase {
  std::string name;
  // Mode of the stand-in, or a literal executable when `literal_executable`.
  std::string mode;
  std::string prompt;
  Expect expect;
  std::uint32_t max_tokens = 256;
  double temperature = 0.7;
  double top_p = 0.9;
  std::optional<std::uint32_t> threads{};
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  std::size_t max_output = 8 * 1024 * 1024;
  bool literal_executable = false;
  bool missing_model = false;
  // The stand-in records its pid: check that it was killed and reaped.
  bool check_reaped = false;
};

TEST(LlamaCliDriver, RunsTheStandIn) {
  ScratchDir scratch;
  const auto model = scratch.file("models/model.gguf");
  const std::string model_text = model.string();
  const auto threads = corvane::default_llama_threads();
  // At 4 MiB the prompt is far beyond a pipe's buffer, so writing it deadlocks unless the child's
  // stdout and stderr are drained while stdin is written.
  const std::string big_prompt(4 * 1024 * 1024, 'p');
  const std::string no_such = "corvane-no-such-llama-cli";
  // It has a shebang but no execute bit, so spawning must fail with "Permission denied".
  const auto not_executable = scratch.file("bin/plain-file", "#!/bin/sh\n", fs::perms(0644));

  const std::vector<DriverCase> cases{
      {.name = "arguments with defaults",
       .mode = "args",
       .prompt = "hello",
       .expect = answer(fmt::format("ARGS -m {} -n 256 --temp 0.700 --top-p 0.900 -t {}", model_text, threads))},
      {.name = "three decimals, rounded, and an explicit thread count of zero",
       .mode = "args",
       .prompt = "hello",
       .expect = answer(fmt::format("ARGS -m {} -n 7 --temp 0.123 --top-p 1.000 -t 0", model_text)),
       .max_tokens = 7,
       .temperature = 0.12345,
       .top_p = 1,
       .threads = 0},
      {.name = "whole numbers get three decimals",
       .mode = "args",
       .prompt = "hello",
       .expect = answer(fmt::format("ARGS -m {} -n 4294967295 --temp 2.000 --top-p 0.000 -t 3", model_text)),
       .max_tokens = 4294967295u,
       .temperature = 2,
       .top_p = 0,
       .threads = 3},
      {.name = "prompt written untrimmed with one newline",
       .mode = "stdin-hex",
       .prompt = " spaced \"quoted\" $(not run) ",
       .expect = answer(hex(" spaced \"quoted\" $(not run) \n"))},
      {.name = "plain answer", .mode = "answer", .prompt = "q", .expect = answer("The answer is 42.")},
      {.name = "no descriptor of ours reaches the child",
       .mode = "fds",
       .prompt = "q",
       .expect = answer("extra descriptors: 0")},
      {.name = "child leads a session of its own, without a terminal",
       .mode = "terminal",
       .prompt = "q",
       .expect = answer("session leader: yes, terminal: none")},
      {.name = "echoed prompt cut away", .mode = "echo", .prompt = "Why?", .expect = answer("The echoed answer.")},
      {.name = "stretch between two echoes",
       .mode = "echo-twice",
       .prompt = "Tell me",
       .expect = answer("middle sentence")},
      {.name = "only a line break between echoes: standard error answers",
       .mode = "echo-newline",
       .prompt = "Tell me",
       .expect = answer("answer from stderr")},
      {.name = "echo at the very end, nothing on standard error",
       .mode = "echo-end",
       .prompt = "Tell me",
       .expect = answer("")},
      {.name = "echo at the very end, standard error stands in",
       .mode = "echo-end-stderr",
       .prompt = "Tell me",
       .expect = answer("stderr stands in")},
      {.name = "empty output, standard error as the answer", .mode = "stderr", .prompt = "q", .expect = answer("from stderr")},
      {.name = "no output at all", .mode = "empty", .prompt = "q", .expect = answer("")},
      {.name = "invalid UTF-8 replaced", .mode = "utf8", .prompt = "q", .expect = answer("ok \uFFFD\uFFFD done")},
      {.name = "exit code 1 with trimmed standard error",
       .mode = "fail",
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::exit_failed, "llama-cli failed: boom")},
      {.name = "exit code 3 without standard error",
       .mode = "exit3",
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::exit_failed, "llama-cli failed: ")},
      {.name = "death by signal",
       .mode = "signal",
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::exit_failed, "llama-cli failed: about to die")},
      {.name = "blank prompt starts nothing",
       .mode = no_such,
       .prompt = " \n\t \n",
       .expect = failure(LlamaCliErrorKind::prompt_empty, "Prompt is empty"),
       .literal_executable = true},
      {.name = "missing model starts nothing",
       .mode = no_such,
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::model_not_found, "Model file not found: " + (scratch.path() / "absent.gguf").string()),
       .literal_executable = true,
       .missing_model = true},
      {.name = "bare name not on the search path",
       .mode = no_such,
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::spawn_failed,
                         "Failed to spawn llama-cli (" + no_such + "): No such file or directory"),
       .literal_executable = true},
      {.name = "file without execute permission",
       .mode = not_executable.string(),
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::spawn_failed,
                         "Failed to spawn llama-cli (" + not_executable.string() + "): Permission denied"),
       .literal_executable = true},
      {.name = "child closes its input early: broken pipe is an error, not a signal",
       .mode = "close-stdin",
       .prompt = big_prompt,
       .expect = failure(LlamaCliErrorKind::write_failed, "Failed to write prompt to llama-cli stdin: Broken pipe")},
      {.name = "large prompt while both outputs fill up",
       .mode = "big",
       .prompt = big_prompt,
       .expect = answer(std::string(4 * 1024 * 1024, 'x') + "\nbig done after 4194305 bytes")},
      {.name = "kept output is bounded",
       .mode = "big",
       .prompt = big_prompt,
       .expect = answer(std::string(1000, 'x')),
       .max_output = 1000},
      {.name = "hung child killed at the time limit",
       .mode = "sleep",
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::timed_out, "llama-cli timed out after 2 s and was stopped"),
       .time_limit = std::chrono::seconds(2),
       .check_reaped = true},
      {.name = "child that closed its output but lingers",
       .mode = "linger",
       .prompt = "q",
       .expect = failure(LlamaCliErrorKind::timed_out, "llama-cli timed out after 2.5 s and was stopped"),
       .time_limit = std::chrono::milliseconds(2500),
       .check_reaped = true},
  };

  // Left open without close-on-exec, as a library's socket might be.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const std::size_t descriptors_before = open_descriptor_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path executable =
        c.literal_executable ? fs::path(c.mode) : scratch.fake_cli("bin/llama-cli--" + c.mode);
    const corvane::LlamaCliRun run{
        .executable = executable,
        .model = c.missing_model ? scratch.path() / "absent.gguf" : model,
        .prompt = c.prompt,
        .max_tokens = c.max_tokens,
        .temperature = c.temperature,
        .top_p = c.top_p,
        .threads = c.threads,
    };
    // Both limits come from the case, so one case can bound the kept output and another the run
    // time.
    const auto result = corvane::run_llama_cli(run, {.time_limit = c.time_limit, .max_output_bytes = c.max_output});
    if (c.expect.answer) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, *c.expect.answer);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().kind, c.expect.kind);
      EXPECT_EQ(result.error().text, c.expect.error);
    }
    if (c.check_reaped) {
      pid_t pid = 0;
      std::ifstream(executable.string() + ".pid") >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(process_gone(pid)) << "child " << pid << " left behind";
    }
  }
  // Equal counts after every case, including spawn failures, broken pipes and timeouts, show no
  // pipe or other descriptor was left open.
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  ::close(inheritable);
}

// Any one execute bit is enough, owner-only or other-only. Symlinks are followed, so a link to an
// executable counts, while directories, broken links and missing paths do not.
TEST(LlamaCliDriver, ExecutableFileTest) {
  ScratchDir scratch;
  scratch.file("exec", "x", fs::perms(0755));
  scratch.file("owner-only", "x", fs::perms(0100));
  scratch.file("other-only", "x", fs::perms(0001));
  scratch.file("plain", "x", fs::perms(0644));
  scratch.dir("directory");
  fs::create_symlink(scratch.path() / "exec", scratch.path() / "link-to-exec");
  fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "broken-link");
  const std::vector<std::pair<std::string, bool>> cases{
      {"exec", true},         {"owner-only", true}, {"other-only", true},  {"plain", false},
      {"directory", false},   {"link-to-exec", true}, {"broken-link", false}, {"missing", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(corvane::is_executable_file(scratch.path() / name), expected) << name;
  }
}

enum class Kind { executable, plain, directory, link_to_executable };

struct Entry {
  std::string path;
  Kind kind;
};

// One search scenario: files to create, optional LLAMA_CPP_CLI and PATH values, and the expected
// hit.
struct SearchCase {
  std::string name;
  std::vector<Entry> entries;
  std::optional<std::string> llama_cpp_cli{};
  // "{dir}" stands for the scratch directory; nothing means PATH unset.
  std::optional<std::string> path_variable{};
  // Relative to the scratch directory unless absolute; nothing means none found.
  std::optional<std::string> expected{};
};

// Order shown by the cases: LLAMA_CPP_CLI is trimmed and taken unchecked unless it is blank or not
// UTF-8. Next come build locations under llama.cpp in the working directory, tried in a fixed
// order and skipping non-executables. Only then does each PATH entry get tried, and only with the
// name llama-cli, where an empty entry stands for the working directory.
TEST(LlamaCliDriver, SearchOrder) {
  const std::vector<SearchCase> cases{
      {.name = "variable trimmed and taken unchecked",
       .entries = {{"llama.cpp/build/bin/llama-cli", Kind::executable}},
       .llama_cpp_cli = "  /opt/no such/llama-cli \n",
       .path_variable = "{dir}/a",
       .expected = "/opt/no such/llama-cli"},
      {.name = "blank variable ignored",
       .entries = {{"llama.cpp/build/bin/llama-cli", Kind::executable}},
       .llama_cpp_cli = " \t ",
       .expected = "llama.cpp/build/bin/llama-cli"},
      {.name = "variable that is not UTF-8 ignored",
       .entries = {{"llama.cpp/bin/llama-cli.exe", Kind::executable}},
       .llama_cpp_cli = "/opt/\xff/llama-cli",
       .expected = "llama.cpp/bin/llama-cli.exe"},
      {.name = "build locations in order, non-executable skipped",
       .entries = {{"llama.cpp/build/bin/llama-cli", Kind::plain},
                   {"llama.cpp/build/bin/Release/llama.exe", Kind::executable},
                   {"llama.cpp/build/bin/Debug/llama-cli.exe", Kind::executable}},
       .path_variable = "{dir}/a",
       .expected = "llama.cpp/build/bin/Release/llama.exe"},
      {.name = "build location before the search path",
       .entries = {{"llama.cpp/build/bin/Debug/llama.exe", Kind::executable}, {"a/llama-cli", Kind::executable}},
       .path_variable = "{dir}/a",
       .expected = "llama.cpp/build/bin/Debug/llama.exe"},
      {.name = "first search path entry",
       .entries = {{"a/llama-cli", Kind::executable}, {"llama-cli", Kind::executable}, {"c/llama-cli", Kind::executable}},
       .path_variable = "{dir}/a::{dir}/c",
       .expected = "a/llama-cli"},
      {.name = "empty entry is the current directory, tried in its place",
       .entries = {{"llama-cli", Kind::executable}, {"c/llama-cli", Kind::executable}},
       .path_variable = "{dir}/a::{dir}/c",
       .expected = "llama-cli"},
      {.name = "last entry",
       .entries = {{"c/llama-cli", Kind::executable}},
       .path_variable = "{dir}/a::{dir}/c",
       .expected = "c/llama-cli"},
      {.name = "directory named llama-cli and plain file skipped",
       .entries = {{"a/llama-cli", Kind::directory}, {"b/llama-cli", Kind::plain}, {"c/llama-cli", Kind::link_to_executable}},
       .path_variable = "{dir}/a:{dir}/b:{dir}/c",
       .expected = "c/llama-cli"},
      {.name = "only the name llama-cli is tried on the search path",
       .entries = {{"a/llama", Kind::executable}, {"a/llama-cli.exe", Kind::executable}},
       .path_variable = "{dir}/a"},
      {.name = "no search path", .entries = {{"a/llama-cli", Kind::executable}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // Symlink entries point here, so a link_to_executable entry resolves to an executable file.
    const auto target = scratch.file("target/real-llama-cli", "x", fs::perms(0755));
    for (const auto& e : c.entries) {
      switch (e.kind) {
        case Kind::executable: scratch.file(e.path, "x", fs::perms(0755)); break;
        case Kind::plain: scratch.file(e.path, "x", fs::perms(0644)); break;
        case Kind::directory: scratch.dir(e.path); break;
        case Kind::link_to_executable:
          // create_symlink does not create parent directories, so the link's directory is made
          // first.
          scratch.dir(fs::path(e.path).parent_path().string());
          fs::create_symlink(target, scratch.path() / e.path);
          break;
      }
    }
    std::map<std::string, std::string, std::less<>> vars;
    if (c.llama_cpp_cli) vars["LLAMA_CPP_CLI"] = *c.llama_cpp_cli;
    if (c.path_variable) {
      std::string value = *c.path_variable;
      // 5 is the length of "{dir}". The loop replaces every occurrence, so "{dir}/a::{dir}/c"
      // expands both paths and keeps the empty middle entry.
      for (std::size_t at; (at = value.find("{dir}")) != std::string::npos;) value.replace(at, 5, scratch.path().string());
      vars["PATH"] = value;
    }
    // Only the variables built above are passed, and the working directory is the scratch root,
    // against which relative expectations are resolved.
    const auto found = corvane::find_llama_cli(corvane::Environment(vars), {.working_dir = scratch.path()});
    if (!c.expected) {
      EXPECT_FALSE(found.has_value()) << *found;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    const fs::path expected = fs::path(*c.expected).is_absolute() ? fs::path(*c.expected) : scratch.path() / *c.expected;
    EXPECT_EQ(*found, expected);
  }
}

// The cases show the rules: output is trimmed, including Unicode spaces such as U+3000, U+00A0,
// U+2029 and U+0085, while an inner U+2003 stays. For "P1 answer P1 tail P1" the text between the
// first two echoes, "answer", is kept. When nothing remains, trimmed stderr is used. Invalid UTF-8
// becomes U+FFFD, and the truncated sequence e3 80 gives a single U+FFFD.
TEST(LlamaCliDriver, AnswerFromOutput) {
  struct Case {
    std::string out, err, prompt, expected;
  };
  const std::vector<Case> cases{
      {"no echo here \n", "", "prompt", "no echo here"},
      {"P1 answer P1 tail P1", "", "P1", "answer"},
      {"P1", "  e  ", "P1", "e"},
      {"\n\t", "", "x", ""},
      {"\xc3", "", "x", "\uFFFD"},
      {"\u3000\u00A0 wide\u2003space \u2029\u0085", "", "x", "wide\u2003space"},
      {" \xe3\x80 ", "", "x", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::llama_cli_answer(c.out, c.err, c.prompt), c.expected) << c.out;
  }
}

// A caller with a controlling terminal, as a node started from an interactive
// shell has: the child must still have none, so that it writes only to the
// pipes. The caller is a forked copy of this process that makes a fresh
// pseudo-terminal its controlling terminal and reports through a pipe.
TEST(LlamaCliDriver, ChildOfACallerWithATerminalHasNone) {
  ScratchDir scratch;
  const auto model = scratch.file("models/model.gguf");
  const auto executable = scratch.fake_cli("bin/llama-cli--terminal");

  // O_NOCTTY keeps the test process itself from taking the pseudo-terminal as its controlling
  // terminal. Only the forked caller does that.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_name = ::ptsname(terminal);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    ::close(report[0]);
    std::string text;
    // TIOCSCTTY needs a session leader without a controlling terminal, so the forked caller first
    // starts a session of its own.
    if (::setsid() < 0) {
      text = "setsid failed";
    } else if (const int tty = ::open(terminal_name.c_str(), O_RDWR | O_CLOEXEC);
               tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) {
      text = "no controlling terminal for the caller";
    } else {
      // No limits are passed here, so the runner's defaults apply.
      const auto result = corvane::run_llama_cli(
          {.executable = executable, .model = model, .prompt = "q", .max_tokens = 1, .temperature = 0, .top_p = 1});
      text = result ? *result : "error: " + result.error().text;
    }
    // The exit status says whether the whole report was written. The _exit call that follows skips
    // atexit handlers and stdio flushing in this forked copy of the test process.
    const ssize_t written = ::write(report[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  // read returns 0 only once every write end is closed. The parent closed its own just above, so
  // EOF comes when the caller exits.
  std::string text;
  char buffer[256];
  // A read interrupted by a signal is retried; any other error ends the loop with what was read so
  // far.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  // Reaping the caller makes its exit status available and leaves no zombie behind.
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "session leader: yes, terminal: none");
}

}  // namespace
