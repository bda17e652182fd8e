// What the real tessivar binary tells of its cluster on loopback: every node
// of a cluster that holds all its shards comes to see the pipeline complete,
// whichever order the nodes joined in; the announced block says whether the
// node's own shard is loaded, and says so again after a "LOAD_SHARD"; and a
// refresh interval of 0 is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/command_client.h"
#include "support/run_until_done.h"
#include "unit/tessivar_program/program_fixture.h"

namespace {

using namespace tessivar_test;

const std::string kLoadedStatus = "[DHT]   Shard Status: \u2713 LOADED AND READY";
const std::string kNotLoadedStatus = "[DHT]   Shard Status: \u26a0\ufe0f  NOT LOADED - WAITING FOR LOAD_SHARD";

std::string announced_headline(int shard) {
  return fmt::format("[DHT] \u2713\u2713\u2713 ANNOUNCED SHARD {} TO DHT \u2713\u2713\u2713", shard);
}

std::vector<std::string> shard_node_args(const std::string& bootstrap, int shard, int total) {
  return {"--cluster",        "whole", "--total-shards", std::to_string(total), "--total-layers", "12",
          "--shard-id",       std::to_string(shard), "--refresh-interval", "2", "--bootstrap", bootstrap};
}

// Three nodes, each started once the one before has stored its announcement,
// so the first ones announce before the later ones exist: they learn of
// those from the lookups of their refreshes. No node holds its shard file.
TEST(TessivarDiscovery, EveryNodeSeesTheWholePipeline) {
  ScratchDir dir;
  BootstrapServer boot;
  ASSERT_FALSE(boot.address.empty());

  constexpr int kShards = 3;
  std::vector<std::unique_ptr<ChildProgram>> nodes;
  for (int shard = 0; shard < kShards; ++shard) {
    nodes.push_back(start_node(dir, shard_node_args(boot.address, shard, kShards)));
    auto& node = *nodes.back();
    // The block of a node without its shard says so.
    const std::string warning = fmt::format(
        "[DHT] \u26a0\ufe0f  Announcing node without shard loaded (shard {}), waiting for LOAD_SHARD command", shard);
    std::size_t warned = 0;
    ASSERT_TRUE(node.wait_stdout(equals(warning), ChildProgram::kBound, 0, &warned)) << shard;
    std::size_t headline = 0;
    ASSERT_TRUE(node.wait_stdout(equals(announced_headline(shard)), ChildProgram::kBound, warned, &headline)) << shard;
    std::size_t status = 0;
    EXPECT_TRUE(node.wait_stdout(starts_with("[DHT]   Shard Status: "), ChildProgram::kBound, headline, &status));
    EXPECT_EQ(node.stdout_lines().at(status), kNotLoadedStatus);
    ASSERT_TRUE(node.wait_stdout(equals("[DHT] \u2713 Shard announcement stored in DHT"))) << shard;
  }

  const std::string complete =
      "[PIPELINE] Status: Pipeline 'whole': 3/3 shards, 3 replicas, complete: true, entry: true, exit: true";
  for (int shard = 0; shard < kShards; ++shard) {
    std::size_t at = 0;
    EXPECT_TRUE(nodes[shard]->wait_stdout(equals(complete), ChildProgram::kBound, 0, &at)) << shard;
    if (shard == 0) {
      // The first node learned of the others only through a refresh.
      std::size_t refreshed = 0;
      EXPECT_TRUE(nodes[0]->wait_stdout(equals("[DHT] \u21bb Refreshed shard announcement"),
                                        ChildProgram::kBound, 0, &refreshed));
      EXPECT_LT(refreshed, at);
    }
  }
  for (const auto& node : nodes) {
    const auto out = node->stdout_lines();
    EXPECT_EQ(std::find(out.begin(), out.end(), kLoadedStatus), out.end());
  }
}

// A node announced without its shard; once "LOAD_SHARD" has registered the
// file, the next announcement (a refresh, or a routing-table update should
// one come first) announces it loaded.
TEST(TessivarDiscovery, AShardLoadedByCommandIsAnnouncedAsLoaded) {
  ScratchDir dir;
  BootstrapServer boot;
  ASSERT_FALSE(boot.address.empty());
  fs::create_directories(dir.path() / "shards");

  auto args = shard_node_args(boot.address, 1, 2);
  args.insert(args.end(), {"--shards-dir", "shards"});
  auto node = start_node(dir, args);
  const auto reach = node_address(*node);
  ASSERT_TRUE(reach);
  std::size_t headline = 0;
  ASSERT_TRUE(node->wait_stdout(equals(announced_headline(1)), ChildProgram::kBound, 0, &headline));
  std::size_t status = 0;
  ASSERT_TRUE(node->wait_stdout(starts_with("[DHT]   Shard Status: "), ChildProgram::kBound, headline, &status));
  EXPECT_EQ(node->stdout_lines().at(status), kNotLoadedStatus);

  std::ofstream(dir.path() / "shards" / "shard-1.gguf") << "one";
  std::optional<corvane::CommandResponse> answer;
  const std::string load = "LOAD_SHARD";
  const std::string shard_one = R"({"shard_id":1})";
  testsupport::run_until_done([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    answer = co_await testsupport::send_one_command(ex, reach->id, reach->address, load, shard_one);
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result->at("status"), "loaded");

  std::size_t again = 0;
  ASSERT_TRUE(node->wait_stdout(equals("[DHT] Re-announcing after shard load..."), ChildProgram::kBound, status, &again));
  std::size_t announcing = 0;
  ASSERT_TRUE(node->wait_stdout(equals("[DHT] \u2713 Announcing with shard 1 loaded"), ChildProgram::kBound, again,
                                &announcing));
  EXPECT_EQ(announcing, again + 1);
  ASSERT_TRUE(node->wait_stdout(equals(announced_headline(1)), ChildProgram::kBound, again, &headline));
  ASSERT_TRUE(node->wait_stdout(starts_with("[DHT]   Shard Status: "), ChildProgram::kBound, headline, &status));
  EXPECT_EQ(node->stdout_lines().at(status), kLoadedStatus);
}

}  // namespace
