#pragma once

// The file-seeding server's command line: three long options, no environment.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"

namespace quillon {

// The local bootstrap node on its default port, then the cluster's public
// one. Operators of a real cluster pass their own list; the second address
// lies in a documentation range (RFC 5737, TEST-NET-2), so that a forgotten
// option never sends traffic to somebody else's machine.
inline constexpr std::string_view kDefaultBootstrap =
    "/ip4/127.0.0.1/udp/51820/quic-v1,/ip4/198.51.100.1/udp/51820/quic-v1";

struct Args {
  std::string bootstrap{kDefaultBootstrap};  // comma-separated multiaddresses
  std::string share_dir = "./shared";
  std::uint16_t port = 0;  // 0: the system chooses

  // Describes the options on `app`, writing into `args`.
  static void command(CLI::App& app, Args& args);
  // Parses argv; on a usage error (or --help) prints the parser's message and
  // returns the exit status to end with.
  static std::expected<Args, int> parse(int argc, const char* const* argv);
};

// Splits at commas, trims white space around each part, skips empty parts and
// parses the rest in order; the first part that is no multiaddress ends it
// with the parser's error.
std::expected<std::vector<p2p::Multiaddr>, std::string> parse_bootstrap_list(std::string_view bootstrap);

}  // namespace quillon
