#pragma once

// The bootstrap node's command line: two long options, no environment.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <string>

namespace server {

struct Args {
  std::string listen_addr = "0.0.0.0";
  std::uint16_t port = 51820;

  // Describes the options on `app`, writing into `args`.
  static void command(CLI::App& app, Args& args);
  // Parses argv; on a usage error (or --help) prints the parser's message and
  // returns the exit status to end with.
  static std::expected<Args, int> parse(int argc, const char* const* argv);
};

}  // namespace server
