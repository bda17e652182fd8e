#pragma once

// Runs one outside program to completion: arguments passed as a vector (never
// through a shell), a byte string fed to its standard input while its standard
// output and error are drained, all bounded in time and in kept output.
//
// Broken pipes: SIGPIPE is blocked in the calling thread for the duration of a
// run and any SIGPIPE raised by our own writes is consumed before the mask is
// restored, so a child that exits before reading its input gives EPIPE here and
// never terminates the calling process. No process-wide signal disposition is
// touched; the child starts with an empty signal mask and SIGPIPE at its default.
//
// The child runs in a new session, so it has no controlling terminal even
// when the calling process has one. Terminal signals (a Ctrl-C in the
// caller's shell) therefore reach only the caller; should the caller die of
// one, the child's next write to its closed output pipe ends it (SIGPIPE).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ChildLimits {
  // The child is killed (SIGKILL) and reaped once this much time has passed.
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  // Bytes kept of each output stream; the rest is read and discarded so that
  // the child never stalls on a full pipe.
  std::size_t max_output_bytes = 8 * 1024 * 1024;
};

struct ChildOutput {
  std::string standard_output;
  std::string standard_error;
  // As filled in by waitpid.
  int wait_status = 0;
};

enum class ChildErrorKind { spawn, write_input, wait, timed_out };

struct ChildError {
  ChildErrorKind kind;
  // errno of the failing call; 0 for timed_out.
  int os_error = 0;
};

// Starts `program` (looked up on PATH by the system when it holds no '/') with
// `args` as argv[1..], the caller's environment and current directory. Never
// leaves a zombie or a descriptor behind, whatever the outcome, and hands the
// child no descriptor beyond its three standard streams.
std::expected<ChildOutput, ChildError> run_child_process(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view input, const ChildLimits& limits);

// The system's text for an errno value.
std::string os_error_text(int error);

}  // namespace corvane
