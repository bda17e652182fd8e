#pragma once

// The file-seeding server's command line: three long options, no environment.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "node/bootstrap_list.h"

namespace quillon {

struct Args {
  // Comma-separated multiaddresses; by default the shard node's default list.
  std::string bootstrap{corvane::kDefaultBootstrap};
  std::string share_dir = "./shared";
  std::uint16_t port = 0;  // 0: the system chooses

  // Describes the options on `app`, writing into `args`.
  static void command(CLI::App& app, Args& args);
  // Parses argv; on a usage error (or --help) prints the parser's message and
  // returns the exit status to end with.
  static std::expected<Args, int> parse(int argc, const char* const* argv);
};

}  // namespace quillon
