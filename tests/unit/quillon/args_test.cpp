#include <gtest/gtest.h>

#include "quillon/args.h"

namespace {

using quillon::Args;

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
  EXPECT_TRUE(d->bootstrap.starts_with("/ip4/127.0.0.1/udp/51820/quic-v1,"));
  auto defaults = quillon::parse_bootstrap_list(d->bootstrap);
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 2u);
  EXPECT_TRUE(defaults->at(1).to_string().ends_with("/udp/51820/quic-v1"));

  auto a = parse({"--bootstrap", "", "--share-dir", "", "--port", "51820"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bootstrap, "");
  EXPECT_EQ(a->share_dir, "");
  EXPECT_EQ(a->port, 51820);
}

TEST(QuillonArgs, UsageErrorsEndWithTheParsersStatus) {
  const std::vector<std::vector<const char*>> cases = {
      {"--port", "70000"}, {"--port", "-1"}, {"--port", "x"}, {"--port"}, {"--unknown"}, {"-p", "1"}, {"extra"},
  };
  for (const auto& c : cases) {
    auto r = parse(c);
    ASSERT_FALSE(r) << c[0];
    EXPECT_NE(r.error(), 0) << c[0];
  }
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error(), 0);
}

TEST(QuillonArgs, BootstrapListIsSplitTrimmedAndParsedInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> parsed;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"  /ip4/127.0.0.1/udp/5/quic-v1 ,,", {"/ip4/127.0.0.1/udp/5/quic-v1"}},
      {"/ip4/127.0.0.1/udp/5/quic-v1,\t/ip4/127.0.0.2/udp/6/quic-v1\n",
       {"/ip4/127.0.0.1/udp/5/quic-v1", "/ip4/127.0.0.2/udp/6/quic-v1"}},
      // Unicode white space (no-break space) is trimmed too.
      {"\u00a0/ip4/127.0.0.1/udp/5/quic-v1\u00a0", {"/ip4/127.0.0.1/udp/5/quic-v1"}},
  };
  for (const auto& c : cases) {
    auto list = quillon::parse_bootstrap_list(c.text);
    ASSERT_TRUE(list) << c.text << ": " << list.error();
    std::vector<std::string> texts;
    for (const auto& a : *list) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.parsed) << c.text;
  }
  for (const std::string bad : {"nonsense", "/ip4/127.0.0.1/udp/5/quic-v1,/ip4/300.0.0.1/udp/1/quic-v1", "/ip4/1.2.3"}) {
    auto list = quillon::parse_bootstrap_list(bad);
    EXPECT_FALSE(list) << bad;
  }
}

}  // namespace
