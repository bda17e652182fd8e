#pragma once

// The command-line parsing the programs share: an `Args` type describes its
// options on a CLI::App through `Args::command(app, args)`, and this runs the
// parser over argv with them.

#include <CLI/CLI.hpp>
#include <expected>
#include <string>

#include "base/decimal.h"

namespace corvane {

// A check for port options that reads the value as a decimal number only:
// the parser's own reading of integers would take "010" as octal and "0x10"
// as hexadecimal.
inline CLI::Validator decimal_port() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const auto port = parse_decimal<std::uint16_t>(value);
        if (!port) return "'" + value + "' is not a number from 0 to 65535";
        value = std::to_string(*port);
        return {};
      },
      "");
}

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
