#pragma once

// The shard node's command line: ten long options, five of them with an
// environment-variable fallback (command line, then environment, then the
// default; an environment value goes through the same checks as one given on
// the command line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/bootstrap_list.h"

namespace CLI {
class App;
}

namespace tessivar {

struct Args {
  std::string bootstrap{corvane::kDefaultBootstrap};
  std::string cluster = "llama-cluster";
  std::optional<std::uint32_t> shard_id;
  std::uint32_t total_shards = 4;
  std::uint32_t total_layers = 32;
  std::string model_name = "llama-8b";
  std::uint16_t port = 0;
  std::uint64_t refresh_interval = 60;
  std::string shards_dir = "models_cache/shards";
  bool enable_torrent = true;

  // Reads the process arguments and environment. A usage error or a help
  // request prints the parser's text and ends the process with its status.
  static Args parse(int argc, const char* const* argv);

  // The same without ending the process: a usage error or a help request is
  // thrown as the parser's CLI::ParseError, for the caller to report.
  static Args parse_or_throw(std::vector<std::string> argv);
};

}  // namespace tessivar
