#pragma once

// The runtime every program's entry point builds: one io_context run by a
// worker thread per logical CPU, on which the program's asynchronous main
// body runs. The body's result is the process's exit status.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// What an asynchronous main body ends with when start-up fails: shown as
// "Error: " followed by `debug_text`.
struct MainError {
  std::string debug_text;

  // An error made from a text shows it in its debug form: in double quotes,
  // with special characters escaped.
  static MainError from_text(std::string_view text);
};

// Prints "Error: " and the error's debug text on standard error; returns the
// exit status that goes with it, 1.
int report_main_error(const MainError& error);

using MainBody = std::function<asio::awaitable<int>()>;

// Builds the runtime, runs `body` on it to completion and ends the process
// with the status it returns, without unwinding the tasks still running. If
// the runtime cannot be built the process ends with "Failed building the
// Runtime" and status 1.
[[noreturn]] void block_on(MainBody body);

}  // namespace corvane
