/*
 * Checks how layer_range divides a model's layers among shards, and how ShardAnnouncement::create
 * and shard_key build on it. A table test feeds a shard index, a shard count and a layer count,
 * then compares the whole LayerRange. Separate tests cover the two refusals, the record that
 * create fills, and the DHT key text.
 */
#include "discovery/layer_range.h"

#include <limits>

#include <gtest/gtest.h>

#include "discovery/dht_keys.h"
#include "discovery/shard_announcement.h"

namespace corvane {
namespace {

// Each shard gets total_layers / total_shards layers, starting at shard_id times that share, and
// the last shard ends at total_layers. With 5 shards over 32 layers the share is 6, so shard 4
// runs from 24 to 32 with 8 layers. With 3 layers over 4 shards the share is 0, so shards 0 to 2
// are empty and shard 3 holds all three. An index past the count is not clamped: shard 5 of 4 gets
// 40 to 48.
struct SplitCase {
  std::uint32_t shard_id;
  std::uint32_t total_shards;
  std::uint32_t total_layers;
  LayerRange expected;
};

// Edge value for the overflow rows and for RangeBeyond32BitsIsRefused.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

class LayerSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(LayerSplit, Range) {
  const auto& c = GetParam();
  const auto range = layer_range(c.shard_id, c.total_shards, c.total_layers);
  // The error is formatted into the failure message, so a refusal shows its reason.
  ASSERT_TRUE(range.has_value()) << fmt::format("{}", range.error());
  EXPECT_EQ(*range, c.expected);
}

// {start, end, num_layers, has_embeddings, has_output}
INSTANTIATE_TEST_SUITE_P(
    Table, LayerSplit,
    testing::Values(SplitCase{0, 4, 32, {0, 8, 8, true, false}}, SplitCase{1, 4, 32, {8, 16, 8, false, false}},
                    SplitCase{3, 4, 32, {24, 32, 8, false, true}},
                    SplitCase{0, 5, 32, {0, 6, 6, true, false}}, SplitCase{3, 5, 32, {18, 24, 6, false, false}},
                    SplitCase{4, 5, 32, {24, 32, 8, false, true}},
                    SplitCase{0, 4, 3, {0, 0, 0, true, false}}, SplitCase{2, 4, 3, {0, 0, 0, false, false}},
                    SplitCase{3, 4, 3, {0, 3, 3, false, true}}, SplitCase{0, 1, 32, {0, 32, 32, true, true}},
                    SplitCase{5, 4, 32, {40, 48, 8, false, false}},
                    // The last of 2^32 - 1 shards: its end is the model's own
                    // layer count, so it fits.
                    SplitCase{kMax - 1, kMax, kMax, {kMax - 1, kMax, 1, false, true}},
                    // Far beyond the count with nothing to split.
                    SplitCase{kMax, 4, 3, {0, 0, 0, false, false}}));

// A shard count of zero is refused whatever the layer count, and create passes the same error
// through instead of building a record.
TEST(LayerSplit, NoShardsIsRefused) {
  EXPECT_EQ(layer_range(0, 0, 32).error(), LayerRangeError::no_shards);
  EXPECT_EQ(layer_range(0, 0, 0).error(), LayerRangeError::no_shards);
  EXPECT_EQ(ShardAnnouncement::create("peer", 0, 0, 32, "", "m").error(), LayerRangeError::no_shards);
}

TEST(LayerSplit, RangeBeyond32BitsIsRefused) {
  // Shard 2^32 - 1 of 2 with 2^32 - 1 layers would end at 2^32 * (2^31 - 1).
  EXPECT_EQ(layer_range(kMax, 2, kMax).error(), LayerRangeError::out_of_range);
  // Start 2^32 - 2 still fits, the end 2^32 does not.
  EXPECT_EQ(layer_range(0x7fffffff, 1, 2).error(), LayerRangeError::out_of_range);
  // The error type has a fmt formatter that gives a readable sentence.
  EXPECT_EQ(fmt::format("{}", LayerRangeError::out_of_range), "the shard's layer range exceeds 32 bits");
}

// create takes its layer fields from layer_range. Shard 3 of 4 over 32 layers gets layers 24 to 32
// and has_output, because it is last, but no embeddings. Version, quantization and parameter count
// are fixed values that are not passed in.
TEST(ShardAnnouncement, CreateFillsTheRecord) {
  ShardCapabilities caps;
  caps.cpu_cores = 3;
  const auto a = ShardAnnouncement::create("12D3KooWpeer", 3, 4, 32, "/ip4/127.0.0.1/udp/1/quic-v1", "llama",
                                           caps, 1700000000);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->peer_id, "12D3KooWpeer");
  EXPECT_EQ(a->shard_id, 3U);
  EXPECT_EQ(a->layer_start, 24U);
  EXPECT_EQ(a->layer_end, 32U);
  EXPECT_EQ(a->num_layers, 8U);
  EXPECT_FALSE(a->has_embeddings);
  EXPECT_TRUE(a->has_output);
  EXPECT_EQ(a->multiaddr, "/ip4/127.0.0.1/udp/1/quic-v1");
  EXPECT_EQ(a->capabilities, caps);
  EXPECT_EQ(a->model_name, "llama");
  EXPECT_EQ(a->total_shards, 4U);
  EXPECT_EQ(a->timestamp, 1700000000U);
  EXPECT_EQ(a->version, 2U);
  EXPECT_EQ(a->quantization, QuantizationType::FP16);
  EXPECT_EQ(a->model_params_billions, 7.0F);
}

// Without capabilities or a timestamp, create stamps the current Unix time in seconds and detects
// capabilities. before is read first, so the stamp cannot be earlier than it.
TEST(ShardAnnouncement, CreateDatesNowWithDetectedCapabilities) {
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto a = ShardAnnouncement::create("p", 0, 1, 32, "", "m");
  ASSERT_TRUE(a.has_value());
  EXPECT_GE(a->timestamp, before);
  EXPECT_EQ(a->capabilities, ShardCapabilities::detect());
}

// Keys put the cluster name and the decimal shard id under /llama-cluster with no escaping. A
// slash in the name adds path levels, and an empty name leaves a double slash.
TEST(ShardKey, Text) {
  EXPECT_EQ(shard_key("main", 3), "/llama-cluster/main/shard/3");
  EXPECT_EQ(shard_key("main", 0), "/llama-cluster/main/shard/0");
  EXPECT_EQ(shard_key("a/b", 4294967295U), "/llama-cluster/a/b/shard/4294967295");
  EXPECT_EQ(shard_key("", 1), "/llama-cluster//shard/1");
}

}  // namespace
}  // namespace corvane
