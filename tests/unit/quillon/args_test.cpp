/*
 * Tests quillon's command-line parsing through Args::parse with a program name prepended and its
 * printed output discarded. It checks the defaults, the long options and how strictly the port is
 * parsed. A usage error comes back as a non-zero status, and --help as status 0, both in the error
 * slot.
 */
#include <gtest/gtest.h>

#include "quillon/args.h"
#include "node/bootstrap_list.h"

namespace {

using quillon::Args;

// Parse expects argv[0] to be the program name, so one is inserted; the usage and help text it
// prints is captured and dropped.
std::expected<Args, int> parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "quillon");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto args = Args::parse(static_cast<int>(argv.size()), argv.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return args;
}

TEST(QuillonArgs, DefaultsAndLongOptions) {
  auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->share_dir, "./shared");
  EXPECT_EQ(d->port, 0);
  // The default bootstrap list is comma-separated, starts with a local QUIC address and parses
  // into two addresses.
  EXPECT_TRUE(d->bootstrap.starts_with("/ip4/127.0.0.1/udp/51820/quic-v1,"));
  auto defaults = corvane::parse_bootstrap_list(d->bootstrap);
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 2u);
  EXPECT_TRUE(defaults->at(1).to_string().ends_with("/udp/51820/quic-v1"));

  // Empty strings are kept as given rather than replaced by defaults.
  auto a = parse({"--bootstrap", "", "--share-dir", "", "--port", "51820"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bootstrap, "");
  EXPECT_EQ(a->share_dir, "");
  EXPECT_EQ(a->port, 51820);

  // Ports are decimal, leading zeros and all.
  auto z = parse({"--port", "010"});
  ASSERT_TRUE(z);
  // "010" reads as decimal ten, not octal eight.
  EXPECT_EQ(z->port, 10);
}

TEST(QuillonArgs, UsageErrorsEndWithTheParsersStatus) {
  // The rejected ports are 70000 (above 65535), signs, hex, a leading space and a missing value.
  // Also rejected: an unknown long option, a short option and a stray positional argument.
  const std::vector<std::vector<const char*>> cases = {
      {"--port", "70000"}, {"--port", "-1"}, {"--port", "x"}, {"--port", "0x10"}, {"--port", "+1"}, {"--port", " 1"}, {"--port"}, {"--unknown"}, {"-p", "1"}, {"extra"},
  };
  for (const auto& c : cases) {
    auto r = parse(c);
    ASSERT_FALSE(r) << c[0];
    EXPECT_NE(r.error(), 0) << c[0];
  }
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  // --help also ends parsing, but with status 0 for success.
  EXPECT_EQ(help.error(), 0);
}

}  // namespace
