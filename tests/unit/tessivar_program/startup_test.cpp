/*
 * Unit tests for tessivar's startup pieces, run in-process without starting a node: command-line
 * parsing, the bootstrap address list, the banner and shard console blocks, the torrent
 * announcement record, the list of shards to look up, loop deadlines and how peer text is shown.
 * Argument cases go through `parse`, which builds an argv-style vector and lets
 * `Args::parse_or_throw` reject bad input with a `CLI::ParseError`. The console-line tests compare
 * whole expected line vectors, so any change to spacing or symbols in those blocks shows up here.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "discovery/layer_range.h"
#include "tessivar/announcements.h"
#include "tessivar/args.h"
#include "node/bootstrap_list.h"
#include "tessivar/console_block.h"
#include "tessivar/node_context.h"
#include "tessivar/startup_lines.h"

namespace {

using tessivar::Args;

// Prepends the program name so that the vector looks like a full argv, whose first entry is the
// program itself.
Args parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tessivar");
  return Args::parse_or_throw(std::move(args));
}

TEST(TessivarArgs, DefaultsWithoutArguments) {
  const Args a = parse({});
  EXPECT_EQ(a.bootstrap, "/ip4/127.0.0.1/udp/51820/quic-v1,/ip4/203.0.113.1/udp/51820/quic-v1");
  EXPECT_EQ(a.cluster, "llama-cluster");
  // With no `--shard-id` the id stays unset instead of defaulting to zero.
  EXPECT_FALSE(a.shard_id);
  EXPECT_EQ(a.total_shards, 4u);
  EXPECT_EQ(a.total_layers, 32u);
  EXPECT_EQ(a.model_name, "llama-8b");
  EXPECT_EQ(a.port, 0u);
  EXPECT_EQ(a.refresh_interval, 60u);
  EXPECT_EQ(a.shards_dir, "models_cache/shards");
  EXPECT_TRUE(a.enable_torrent);
}

// Each option takes the full range of its own type: shard id and layers up to 2^32-1, port up to
// 65535, refresh interval up to 2^64-1. The only lower bound shown is a refresh interval of 1.
TEST(TessivarArgs, NumbersTakeTheirWholeRange) {
  const Args a = parse({"--shard-id", "4294967295", "--total-shards", "0", "--total-layers", "4294967295", "--port",
                        "65535", "--refresh-interval", "18446744073709551615"});
  EXPECT_EQ(a.shard_id, 4294967295u);
  EXPECT_EQ(a.total_shards, 0u);
  EXPECT_EQ(a.total_layers, 4294967295u);
  EXPECT_EQ(a.port, 65535u);
  EXPECT_EQ(a.refresh_interval, 18446744073709551615ULL);
  EXPECT_EQ(parse({"--refresh-interval", "1"}).refresh_interval, 1u);
  // Leading zeros are decimal, not octal.
  EXPECT_EQ(parse({"--shard-id", "010"}).shard_id, 10u);
}

// Rejects values one past a type's range, signs, hex, non-numbers, empty text and a refresh
// interval of zero in any spelling. It also rejects a value given to the torrent flag, a missing
// value, an unknown option and `-p`, which has no short alias.
TEST(TessivarArgs, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--shard-id", "4294967296"},
      {"--shard-id", "-1"},
      {"--shard-id", "0x10"},
      {"--shard-id", "+3"},
      {"--total-layers", "abc"},
      {"--total-shards", ""},
      {"--refresh-interval", "18446744073709551616"},
      {"--refresh-interval", "1.5"},
      {"--refresh-interval", "0"},
      {"--refresh-interval", "000"},
      {"--enable-torrent=true"},
      {"--enable-torrent=false"},
      {"--no-such-option"},
      {"--cluster"},
      {"-p", "5"},
  };
  for (const auto& c : cases) {
    // The message names the case that failed to throw, so one bad case among many can be found.
    EXPECT_THROW(parse(c), CLI::ParseError) << c.at(0) << " " << (c.size() > 1 ? c[1] : "");
  }
}

TEST(TessivarArgs, TextOptionsAndTheFlag) {
  const Args a = parse({"--bootstrap", "", "--cluster", "c1", "--model-name", "m", "--shards-dir", "/tmp/x",
                        "--enable-torrent"});
  EXPECT_EQ(a.bootstrap, "");
  EXPECT_EQ(a.cluster, "c1");
  EXPECT_EQ(a.model_name, "m");
  EXPECT_EQ(a.shards_dir, "/tmp/x");
  EXPECT_TRUE(a.enable_torrent);
}

TEST(BootstrapList, SplitsTrimsAndSkipsEmptyParts) {
  // Tabs, plain spaces and the ideographic space U+3000 are trimmed, and empty parts between
  // commas are skipped, leaving one address.
  auto one = corvane::parse_bootstrap_list(" \t/ip4/127.0.0.1/udp/4001/quic-v1\u3000 ,,");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0).to_string(), "/ip4/127.0.0.1/udp/4001/quic-v1");

  // An empty string is a valid, empty list, which is how `--bootstrap ""` turns bootstrapping off.
  auto empty = corvane::parse_bootstrap_list("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = corvane::parse_bootstrap_list(std::string(corvane::kDefaultBootstrap));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).to_string(), "/ip4/127.0.0.1/udp/51820/quic-v1");
  EXPECT_EQ(two->at(1).to_string(), "/ip4/203.0.113.1/udp/51820/quic-v1");
}

// Parsing stops at the first part that fails. The error names that part and not any later bad
// part.
TEST(BootstrapList, TheFirstBadPartEndsTheParse) {
  auto bad = corvane::parse_bootstrap_list("/ip4/127.0.0.1/udp/1/quic-v1, not-an-address, also bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not-an-address"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find("also bad"), std::string::npos) << bad.error();
}

corvane::LayerRange layers_of(std::uint32_t shard, std::uint32_t shards, std::uint32_t layers) {
  return corvane::layer_range(shard, shards, layers).value();
}

// With 32 layers over 4 shards each shard gets 8, so shard 1 covers 8-16 and shard 3 covers 24-32.
// The shard line shows the total as 3 for 4 shards, and the bootstrap text is printed untrimmed.
TEST(StartupLines, Banner) {
  const auto lines = tessivar::banner_lines("llama-cluster", 1, 4, "llama-8b", layers_of(1, 4, 32), " a,b ");
  std::string bar;
  for (int i = 0; i < 62; ++i) bar += "\u2550";
  const std::vector<std::string> expected = {
      "\u2554" + bar + "\u2557",
      "\u2551            Tessivar - Distributed Llama Inference            \u2551",
      "\u255a" + bar + "\u255d",
      "",
      "Configuration:",
      "  Cluster: llama-cluster",
      "  Shard ID: 1 / 3",
      "  Model: llama-8b",
      "  Layers: 8-16",
      "  Bootstrap:  a,b ",
      "",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(tessivar::banner_lines("c", 3, 4, "m", layers_of(3, 4, 32), "")[8], "  Layers: 24-32");
  // A shard id beyond the count is still printed and given a range, 5 × 8 = 40 to 48.
  const auto beyond = tessivar::banner_lines("c", 5, 4, "m", layers_of(5, 4, 32), "");
  EXPECT_EQ(beyond[6], "  Shard ID: 5 / 3");
  EXPECT_EQ(beyond[8], "  Layers: 40-48");
}

TEST(StartupLines, OwnShardBlocks) {
  const std::string rule = tessivar::rule_line("SHARD");
  EXPECT_EQ(rule.substr(0, 8), "[SHARD] ");
  // The rule is the 8-byte "[SHARD] " prefix plus 75 characters of 3 bytes each in UTF-8.
  EXPECT_EQ(rule.size(), 8u + 75u * 3u);

  // A size of 0 leaves out the Size line altogether.
  const auto empty = tessivar::shard_loaded_lines(2, "/d/shard-2.gguf", 0);
  const std::vector<std::string> expected = {
      "",
      rule,
      "[SHARD] \u2713\u2713\u2713 SHARD 2 LOADED BEFORE JOINING NETWORK \u2713\u2713\u2713",
      "[SHARD]   Path: /d/shard-2.gguf",
      "[SHARD]   Status: Ready for inference",
      rule,
      "",
  };
  EXPECT_EQ(empty, expected);
  // One GiB is shown in GB with the MB value after it; one MiB is shown in MB alone.
  EXPECT_EQ(tessivar::shard_loaded_lines(2, "p", 1073741824)[4], "[SHARD]   Size: 1.00 GB (1024.00 MB)");
  EXPECT_EQ(tessivar::shard_loaded_lines(2, "p", 1048576)[4], "[SHARD]   Size: 1.00 MB");

  const auto missing = tessivar::shard_missing_lines(7, "Shard file not found: d/shard-7.gguf", "d/shard-7.gguf");
  const std::vector<std::string> expected_missing = {
      "",
      rule,
      "[SHARD] \u26a0\ufe0f  ASSIGNED SHARD 7 NOT FOUND LOCALLY \u26a0\ufe0f",
      "[SHARD]   Error: Shard file not found: d/shard-7.gguf",
      "[SHARD]   Expected location: d/shard-7.gguf",
      "[SHARD]",
      "[SHARD]   Node will join the network and download shard when LOAD_SHARD command is received.",
      "[SHARD]   Shard will be downloaded via torrent from other nodes in the cluster.",
      rule,
      "",
  };
  EXPECT_EQ(missing, expected_missing);
}

// The four keys come out in a fixed order, and quotes inside the file name are escaped.
TEST(Announcements, FileRecordHasItsFourMembersInOrder) {
  const torrent::TorrentFileInfo file{std::string(64, 'a'), "model \"x\".gguf", 512};
  EXPECT_EQ(tessivar::torrent_file_record_json(file, "12D3KooWPeer"),
            "{\"filename\":\"model \\\"x\\\".gguf\",\"info_hash\":\"" + std::string(64, 'a') +
                "\",\"peer_id\":\"12D3KooWPeer\",\"size\":512}");
}

TEST(Announcements, OtherShardsAreLookedUp) {
  using V = std::vector<std::uint32_t>;
  // The node's own shard is left out. An own id at or beyond the count, as in (2, 5), leaves every
  // shard in.
  EXPECT_EQ(tessivar::shards_to_look_up(4, 1), (V{0, 2, 3}));
  EXPECT_EQ(tessivar::shards_to_look_up(1, 0), V{});
  EXPECT_EQ(tessivar::shards_to_look_up(2, 5), (V{0, 1}));
  // A huge count is not looked up shard by shard beyond what the view keeps.
  const auto many = tessivar::shards_to_look_up(4'000'000'000U, 0);
  ASSERT_FALSE(many.empty());
  EXPECT_EQ(many.front(), 1u);
  EXPECT_LE(many.size(), 1024u);
}

TEST(LoopDeadlines, AHugeRefreshIntervalDoesNotOverflow) {
  const auto now = tessivar::LoopClock::now();
  EXPECT_EQ(tessivar::deadline_after(now, 60), now + std::chrono::seconds(60));
  // A refresh interval of 2^64-1 seconds gives a deadline past 50 years and does not wrap to a
  // time in the past.
  EXPECT_GT(tessivar::deadline_after(now, UINT64_MAX), now + std::chrono::hours(24 * 365 * 50));
}

TEST(ConsoleBlock, PeerTextIsEscapedAndCut) {
  // A newline in peer text is shown as the two characters backslash and n, so a peer cannot start
  // a new console line.
  EXPECT_EQ(tessivar::shown_peer_text("agent\n[FORGED] line"), "agent\\n[FORGED] line");
  const std::string long_text(1000, 'x');
  const auto shown = tessivar::shown_peer_text(long_text);
  EXPECT_EQ(shown, std::string(tessivar::kMaxShownPeerTextBytes, 'x') + "...");
  // A cut never splits a character.
  std::string wide;
  // Each "é" is 2 bytes, so 200 of them make 400 bytes. The cut keeps 256 bytes, which is 128
  // whole characters, and then adds "...".
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  const auto cut = tessivar::shown_peer_text(wide);
  EXPECT_EQ(cut.size(), 256u + 3u);
}

}  // namespace
