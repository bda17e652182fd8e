/*
 * Checks server::Args::parse against a table of command lines, along with the help text from
 * Args::command and the banner and started lines for defaults. Parse returns either Args or an int
 * status. A refused command line gives a nonzero status, while --help gives status 0 without Args.
 */
#include "server/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/bootstrap.h"

namespace {

struct ArgsCase {
  std::string name;
  std::vector<std::string> argv;
  // A nullopt expectation means the parser refuses the command line.
  std::optional<server::Args> expect;  // nullopt: refused by the parser
};

// Puts "server" in front as the program name, because parse gets argc and argv as a program's main
// would. The pointers in raw point into argv's strings, which live until this function returns.
std::expected<server::Args, int> parse(std::vector<std::string> argv) {
  std::vector<const char*> raw{"server"};
  for (const auto& a : argv) raw.push_back(a.c_str());
  return server::Args::parse(static_cast<int>(raw.size()), raw.data());
}

TEST(ServerArgs, ParsesOrRefuses) {
  // Ports run from 0 to 65535. 65536 and a value past 64 bits are both refused rather than
  // wrapped. Leading zeros stay decimal, so "010" is 10, while "0x10", "-1", "abc" and "" are
  // refused. The address text is not checked here, so "::1" is accepted.
  const std::vector<ArgsCase> cases = {
      {"defaults", {}, server::Args{"0.0.0.0", 51820}},
      {"both options", {"--listen-addr", "127.0.0.1", "--port", "4001"}, server::Args{"127.0.0.1", 4001}},
      {"equals form", {"--port=0"}, server::Args{"0.0.0.0", 0}},
      {"highest port", {"--port", "65535"}, server::Args{"0.0.0.0", 65535}},
      {"leading zeros are decimal", {"--port", "010"}, server::Args{"0.0.0.0", 10}},
      {"address text is taken as given", {"--listen-addr", "::1"}, server::Args{"::1", 51820}},
      {"port one past the range", {"--port", "65536"}, std::nullopt},
      {"port far past the range", {"--port", "18446744073709551617"}, std::nullopt},
      {"port not a number", {"--port", "abc"}, std::nullopt},
      {"negative port", {"--port", "-1"}, std::nullopt},
      {"hexadecimal port", {"--port", "0x10"}, std::nullopt},
      {"empty port", {"--port", ""}, std::nullopt},
      {"option without its value", {"--port"}, std::nullopt},
      {"no short forms", {"-p", "5"}, std::nullopt},
      {"unknown option", {"--bootstrap", "/ip4/127.0.0.1/udp/1/quic-v1"}, std::nullopt},
      {"stray argument", {"extra"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse(c.argv);
    if (!c.expect) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A nonzero status tells a refusal apart from help, which gives 0.
      EXPECT_NE(got.error(), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->listen_addr, c.expect->listen_addr) << c.name;
    EXPECT_EQ(got->port, c.expect->port) << c.name;
  }
}

// Builds the command on a fresh App and checks its description, usage, both options with their
// defaults, and that no --version option is offered.
TEST(ServerArgs, HelpNamesTheCommandAndItsTwoOptions) {
  server::Args args;
  CLI::App app;
  server::Args::command(app, args);
  const auto help = app.help();
  EXPECT_NE(help.find("Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Usage: server"), std::string::npos) << help;
  EXPECT_NE(help.find("--listen-addr LISTEN_ADDR"), std::string::npos) << help;
  EXPECT_NE(help.find("Listen address (default: 0.0.0.0)"), std::string::npos) << help;
  EXPECT_NE(help.find("--port PORT"), std::string::npos) << help;
  EXPECT_NE(help.find("Listen port (default: 51820)"), std::string::npos) << help;
  EXPECT_EQ(help.find("--version"), std::string::npos) << help;

  auto asked = parse({"--help"});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), 0);
}

// Without options the banner and the hint show the defaults, unchanged.
TEST(ServerBanner, DefaultsShowInConfigurationAndHint) {
  auto args = parse({});
  ASSERT_TRUE(args.has_value());
  // The hint line is built from the address and port as /ip4/<addr>/udp/<port>/quic-v1.
  EXPECT_EQ(server::banner_lines(args->listen_addr, args->port),
            (std::vector<std::string>{"=== Simple Kademlia Bootstrap Node ===", "", "Configuration:",
                                      "  Listen Address: 0.0.0.0:51820", ""}));
  EXPECT_EQ(server::started_lines(args->listen_addr, args->port),
            (std::vector<std::string>{"", "✅ Bootstrap node started! Waiting for connections...", "",
                                      "Clients can bootstrap to this node using:",
                                      "  --bootstrap /ip4/0.0.0.0/udp/51820/quic-v1", "",
                                      "Press Ctrl+C to stop the bootstrap node.", ""}));
}

}  // namespace
