#pragma once

// The command-line parsing the programs share: an `Args` type describes its
// options on a CLI::App through `Args::command(app, args)`, and this runs the
// parser over argv with them.

#include <CLI/CLI.hpp>
#include <expected>

namespace corvane {

// The parsed arguments; on a usage error (or --help) the parser's message is
// printed and the exit status to end with is returned instead.
template <class Args>
std::expected<Args, int> parse_command_line(int argc, const char* const* argv) {
  Args args;
  CLI::App app;
  Args::command(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e));
  }
  return args;
}

}  // namespace corvane
