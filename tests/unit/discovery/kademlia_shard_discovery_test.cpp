/*
 * Tests the discovery view that checks shard announcements read from DHT records, stores them by
 * shard and peer, and answers queries for the best node and the pipeline status. The ViewTest
 * fixture gives every view a clock that reads now_, so a test moves time between calls simply by
 * assigning to it. The fixture also captures stdout around each process_shard_record call, so the
 * one [DISCOVERY] line a record produces, or none, can be compared exactly. The tests cover
 * freshness on arrival and at query time, key matching, per-peer replacement, the caps on shard
 * ids and on entries per shard, priority scoring, and the status summary.
 */
#include "discovery/kademlia_shard_discovery.h"

#include <string>

#include <gtest/gtest.h>

#include "support/sample_capabilities.h"

#include "discovery/dht_keys.h"
#include "support/bytes.h"

namespace corvane {
namespace {

// Fixed clock reading in seconds; every timestamp in these tests is an offset from it.
constexpr std::uint64_t kNow = 1'700'000'000;

using testing_support::eight_cpus;

// 32 layers split over `total` shards. With 4 shards each covers 8 layers, so shard 2 prints as
// "layers 16-24".
ShardAnnouncement announcement(std::string peer, std::uint32_t shard, std::uint32_t total = 4,
                               std::uint64_t timestamp = kNow) {
  return *ShardAnnouncement::create(std::move(peer), shard, total, 32, "/ip4/127.0.0.1/udp/4001/quic-v1",
                                    "llama", eight_cpus(), timestamp);
}

using testsupport::bytes;

// A view on a clock the test moves, whose printed lines are captured.
class ViewTest : public testing::Test {
 protected:
  // Read at call time by every clock() lambda, so changing it mid-test changes what the view sees.
  // The lambda captures `this`, so the fixture must outlive any view it clocks, which each test
  // keeps within its own body.
  std::uint64_t now_ = kNow;
  UnixClock clock() {
    return [this] { return now_; };
  }

  // Stores `a` under its own shard's key of cluster "main" and returns what
  // the view printed.
  std::string feed(KademliaShardDiscovery& view, const ShardAnnouncement& a, bool expect_stored = true) {
    // The key is built for cluster "main" and the announcement's own shard id, which is the key
    // every view here expects.
    return feed_raw(view, bytes(shard_key("main", a.shard_id)), a.to_bytes(), expect_stored);
  }

  std::string feed_raw(KademliaShardDiscovery& view, const std::vector<std::uint8_t>& key,
                       const std::vector<std::uint8_t>& value, bool expect_stored) {
    // Capturing only around this one call means `out` holds exactly what this record printed. It
    // is also streamed into the failure message if the stored/refused outcome is wrong.
    testing::internal::CaptureStdout();
    const auto stored = view.process_shard_record(key, value);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stored.has_value(), expect_stored) << out;
    return out;
  }
};

struct FreshCase {
  const char* name;
  std::uint64_t clock;
  std::uint64_t timestamp;
  const char* line;  // nullptr: stored
};

class Freshness : public ViewTest, public testing::WithParamInterface<FreshCase> {};

TEST_P(Freshness, OnArrival) {
  const auto& c = GetParam();
  now_ = c.clock;
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  const auto a = announcement("peer-a", 2, 4, c.timestamp);
  const auto out = feed(view, a, c.line == nullptr);
  if (c.line == nullptr) {
    EXPECT_EQ(out, "[DISCOVERY] Processed shard 2 from peer-a (layers 16-24)\n");
    EXPECT_EQ(view.get_best_node_for_shard_with_priority(2, OptimizationPriority::Balanced)->peer_id, "peer-a");
  } else {
    EXPECT_EQ(out, std::string(c.line) + "\n");
    // A refused record adds no replica.
    EXPECT_EQ(view.status().replicas, 0U);
  }
}

// Age 299 is kept and age 300 is stale, so an entry is fresh while its age is below 300. Up to 300
// s in the future is accepted; 301 s is refused. For the maximum timestamp the printed gap is
// 18446744073709551615 − 1700000000 = 18446744072009551615. At clock 0, both cases are expected to
// be stored.
INSTANTIATE_TEST_SUITE_P(
    Table, Freshness,
    testing::Values(FreshCase{"now", kNow, kNow, nullptr}, FreshCase{"age_299", kNow, kNow - 299, nullptr},
                    FreshCase{"age_300", kNow, kNow - 300,
                              "[DISCOVERY] Ignoring stale announcement for shard 2 from peer-a"},
                    FreshCase{"epoch", kNow, 0, "[DISCOVERY] Ignoring stale announcement for shard 2 from peer-a"},
                    FreshCase{"ahead_100", kNow, kNow + 100, nullptr},
                    FreshCase{"ahead_300", kNow, kNow + 300, nullptr},
                    FreshCase{"ahead_301", kNow, kNow + 301,
                              "[DISCOVERY] Ignoring announcement for shard 2 from peer-a dated 301 s in the future"},
                    FreshCase{"ahead_forever", kNow, std::numeric_limits<std::uint64_t>::max(),
                              "[DISCOVERY] Ignoring announcement for shard 2 from peer-a dated "
                              "18446744072009551615 s in the future"},
                    // A clock before 1970 reads 0: every age is 0.
                    FreshCase{"clock_before_1970", 0, kNow, nullptr},
                    FreshCase{"clock_before_1970_far_ahead", 0, std::numeric_limits<std::uint64_t>::max(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Freshness is rechecked on each query, not only on arrival. The entry dated kNow stops being
// returned at kNow+300, while the one dated kNow+100 lasts until kNow+400.
TEST_F(ViewTest, FreshnessIsJudgedAgainAtEveryQuestion) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  feed(view, announcement("ahead", 1, 4, kNow + 100));
  feed(view, announcement("now", 2, 4, kNow));
  now_ = kNow + 299;
  EXPECT_NE(view.get_best_node_for_shard_with_priority(2, OptimizationPriority::Balanced), nullptr);
  now_ = kNow + 300;
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(2, OptimizationPriority::Balanced), nullptr);
  // Dated ahead: fresh until 300 s after its own timestamp.
  now_ = kNow + 399;
  EXPECT_NE(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced), nullptr);
  now_ = kNow + 400;
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced), nullptr);
  // Stale entries stay stored and counted.
  EXPECT_EQ(view.status().replicas, 2U);
  EXPECT_EQ(view.status().known_shards, 2U);
  // A newer announcement of the same peer brings it back.
  feed(view, announcement("now", 2, 4, now_));
  EXPECT_NE(view.get_best_node_for_shard_with_priority(2, OptimizationPriority::Balanced), nullptr);
  EXPECT_EQ(view.status().replicas, 2U);
}

TEST_F(ViewTest, UnreadableRecordsAreDroppedSilently) {
  auto view = KademliaShardDiscovery::create("main", clock());
  const auto key = bytes(shard_key("main", 0));
  auto lacking = announcement("p", 0).to_bytes();
  std::string text(lacking.begin(), lacking.end());
  // 12 is the length of the text "version":2, including the quotes and the comma.
  text.replace(text.find(R"("version":2,)"), 12, "");
  for (const auto& value : {bytes("not json"), bytes(text), std::vector<std::uint8_t>{}}) {
    EXPECT_EQ(feed_raw(view, key, value, false), "");
  }
  // Larger than any announcement: not read at all.
  auto big = announcement(std::string(KademliaShardDiscovery::kMaxRecordValueBytes, 'p'), 0);
  EXPECT_EQ(feed_raw(view, key, big.to_bytes(), false), "");
  EXPECT_EQ(view.status().replicas, 0U);
  EXPECT_EQ(view.expected_shards(), std::nullopt);
}

TEST_F(ViewTest, RecordsUnderAnotherKeyAreIgnored) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  const auto value = announcement("peer-a", 1).to_bytes();
  struct KeyCase {
    std::string key;
    std::string shown;
  };
  // Each key differs from the expected one, including "01" for shard 1, so the match is on exact
  // text. In the shown form a newline becomes \n, so a key cannot start a forged line. A
  // 300-character key is cut to 256 characters followed by "...".
  const KeyCase cases[] = {
      {"/llama-cluster/other/shard/1", "/llama-cluster/other/shard/1"},
      {"/llama-cluster/main/shard/2", "/llama-cluster/main/shard/2"},
      {"/llama-cluster/main/shard/01", "/llama-cluster/main/shard/01"},
      {"", ""},
      {"/llama-cluster/main/shard/1\n[DISCOVERY] forged", "/llama-cluster/main/shard/1\\n[DISCOVERY] forged"},
      {std::string(300, 'k'), std::string(256, 'k') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_raw(view, bytes(c.key), value, false),
              "[DISCOVERY] Ignoring announcement for shard 1 from peer-a stored under key " + c.shown +
                  " (expected /llama-cluster/main/shard/1)\n");
  }
  EXPECT_EQ(view.status().replicas, 0U);
}

TEST_F(ViewTest, PeerTextIsEscapedInLines) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  // Control characters in peer text are escaped the same way: newline as \n and ESC as \x1b.
  EXPECT_EQ(feed(view, announcement("evil\n[PIPELINE] Status: forged\x1b[0m", 0)),
            "[DISCOVERY] Processed shard 0 from evil\\n[PIPELINE] Status: forged\\x1b[0m (layers 0-8)\n");
}

TEST_F(ViewTest, OnePerPeerPerShardInArrivalOrder) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  feed(view, announcement("a", 2));
  feed(view, announcement("b", 2));
  // The same peer again, older: replaces its entry in place, so "b" stays
  // the later one and wins the tie.
  auto older = announcement("a", 2, 4, kNow - 10);
  older.multiaddr = "/ip4/127.0.0.2/udp/4002/quic-v1";
  const auto stored = view.process_shard_record(bytes(shard_key("main", 2)), older.to_bytes());
  ASSERT_TRUE(stored.has_value());
  // process_shard_record returns the announcement it stored, here the older one with the changed
  // multiaddr.
  EXPECT_EQ(*stored, older);
  EXPECT_EQ(view.status().replicas, 2U);
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(2, OptimizationPriority::Balanced)->peer_id, "b");
  // A peer announcing two shards has an entry in each.
  feed(view, announcement("a", 3));
  EXPECT_EQ(view.status().replicas, 3U);
  // known_shards counts distinct shard ids (2 and 3), while replicas counts every entry (3).
  EXPECT_EQ(view.status().known_shards, 2U);
}

// A view made with create takes its count from the first fresh announcement it stores (4). A later
// announcement with 6 does not change it, and a stale one sets nothing. A fixed count never
// changes.
TEST_F(ViewTest, ExpectedShardCount) {
  auto adopting = KademliaShardDiscovery::create("main", clock());
  EXPECT_EQ(adopting.expected_shards(), std::nullopt);
  feed(adopting, announcement("a", 0, 4, kNow - 300), false);  // stale: adopts nothing
  EXPECT_EQ(adopting.expected_shards(), std::nullopt);
  feed(adopting, announcement("a", 0, 4));
  feed(adopting, announcement("b", 1, 6));
  EXPECT_EQ(adopting.expected_shards(), 4U);

  auto fixed = KademliaShardDiscovery::with_expected_shards("main", 3, clock());
  feed(fixed, announcement("a", 0, 4));
  EXPECT_EQ(fixed.expected_shards(), 3U);
}

struct BestCase {
  const char* name;
  ShardAnnouncement first;
  ShardAnnouncement second;
  const char* winner;
};

// Always shard 1, so every BestNode case competes for the same shard.
ShardAnnouncement tweaked(std::string peer, void (*tweak)(ShardAnnouncement&)) {
  auto a = announcement(std::move(peer), 1);
  tweak(a);
  return a;
}

class BestNode : public ViewTest, public testing::WithParamInterface<BestCase> {};

// When scores are equal the later arrival is returned (equal_later_wins). A loaded shard or Q4_K_M
// raises the score over the plain sample.
TEST_P(BestNode, Balanced) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  feed(view, GetParam().first);
  feed(view, GetParam().second);
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced)->peer_id,
            GetParam().winner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BestNode,
    testing::Values(
        BestCase{"equal_later_wins", announcement("a", 1), announcement("b", 1), "b"},
        BestCase{"loaded_first", tweaked("a", [](auto& a) { a.capabilities.shard_loaded = true; }),
                 announcement("b", 1), "a"},
        BestCase{"loaded_second", announcement("a", 1),
                 tweaked("b", [](auto& a) { a.capabilities.shard_loaded = true; }), "b"},
        BestCase{"q4_k_m_over_fp16", tweaked("a", [](auto& a) { a.quantization = QuantizationType::Q4_K_M; }),
                 announcement("b", 1), "a"},
        // Latency -100 ms divides by zero: an infinite score, which no later
        // finite one beats.
        BestCase{"infinite_score_kept", tweaked("a", [](auto& a) { a.capabilities.latency_ms = -100.0; }),
                 tweaked("b", [](auto& a) { a.capabilities.shard_loaded = true; }), "a"}),
    [](const auto& info) { return std::string(info.param.name); });

// "b" is dated kNow−200, so at kNow+100 its age is 300 and it is stale, leaving "a". Shard 0 has
// no entries, so its query returns nullptr.
TEST_F(ViewTest, StaleReplicaLosesLater) {
  // "b" scores higher but goes stale first.
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  feed(view, announcement("a", 1));
  feed(view, tweaked("b", [](auto& a) {
         a.capabilities.shard_loaded = true;
         a.timestamp = kNow - 200;
       }));
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced)->peer_id, "b");
  now_ = kNow + 100;
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced)->peer_id, "a");
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(0, OptimizationPriority::Balanced), nullptr);
}

// The Memory formula is 0.3·f + a quantization term + 0.3 · available/total. With FP16 that is
// 0.4·0.5 for quantization and 8192/16384 = 0.5 for memory. FP32 adds no quantization term, and
// Binary's term is 0.4·(1−0.03125).
TEST_F(ViewTest, PriorityScores) {
  const auto view = KademliaShardDiscovery::create("main", clock());
  auto a = announcement("a", 0);  // f = 0.65, FP16
  const double f = 0.65;
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Speed), 0.5 * f + 0.1, 1e-12);
  EXPECT_EQ(view.calculate_priority_score(a, OptimizationPriority::Quality),
            0.5 * a.capabilities.calculate_score(ScoreWeights{}) + 0.49950000643730164);
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Balanced),
              0.4 * f + 0.06 + 0.3 * 0.99900001287460327, 1e-12);
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Memory), 0.3 * f + 0.4 * 0.5 + 0.3 * 0.5,
              1e-12);
  a.quantization = QuantizationType::FP32;
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Memory), 0.3 * f + 0.3 * 0.5, 1e-12);
  a.quantization = QuantizationType::Binary;
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Memory),
              0.3 * f + 0.4 * (1 - 0.03125) + 0.3 * 0.5, 1e-12);
  a.quantization = QuantizationType::Q4_K_M;
  // Only the quantization changes between the two scores, so their difference isolates its
  // Balanced terms: (0.15+0.288) for Q4_K_M minus (0.06+0.2997) for FP16.
  const double q4 = view.calculate_priority_score(a, OptimizationPriority::Balanced);
  a.quantization = QuantizationType::FP16;
  const double fp16 = view.calculate_priority_score(a, OptimizationPriority::Balanced);
  EXPECT_NEAR(q4 - fp16, (0.15 + 0.288) - (0.06 + 0.2997), 1e-6);
  // Memory with no total memory divides by 1.
  a.capabilities.memory_total_mb = 0;
  a.capabilities.memory_available_mb = 2;
  const double f0 = a.capabilities.calculate_score(ScoreWeights{});
  // With total 0 the divisor is 1, so 2 MB available gives 0.3·2 = 0.6, while FP16 contributes
  // 0.4·0.5 = 0.2.
  EXPECT_NEAR(view.calculate_priority_score(a, OptimizationPriority::Memory), 0.3 * f0 + 0.2 + 0.6, 1e-12);
}

// Binary wins Speed, Memory and Balanced, while FP32 wins only Quality, so each priority really
// uses its own formula.
TEST_F(ViewTest, PriorityChoosesByItsOwnFormula) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  feed(view, tweaked("fast", [](auto& a) { a.quantization = QuantizationType::Binary; }));
  feed(view, tweaked("faithful", [](auto& a) { a.quantization = QuantizationType::FP32; }));
  feed(view, announcement("plain", 1));
  const auto best = [&](OptimizationPriority p) {
    return view.get_best_node_for_shard_with_priority(1, p)->peer_id;
  };
  EXPECT_EQ(best(OptimizationPriority::Speed), "fast");
  EXPECT_EQ(best(OptimizationPriority::Quality), "faithful");
  EXPECT_EQ(best(OptimizationPriority::Memory), "fast");
  EXPECT_EQ(best(OptimizationPriority::Balanced), "fast");
}

struct StatusCase {
  const char* name;
  std::optional<std::uint32_t> expected;  // nullopt: built with create
  std::vector<ShardAnnouncement> fed;
  std::uint64_t ask_at;
  std::vector<std::uint32_t> missing;
  std::string display;
};

class Status : public ViewTest, public testing::WithParamInterface<StatusCase> {};

// display() and fmt formatting must give the same text.
TEST_P(Status, Summary) {
  const auto& c = GetParam();
  auto view = c.expected ? KademliaShardDiscovery::with_expected_shards("main", *c.expected, clock())
                         : KademliaShardDiscovery::create("main", clock());
  for (const auto& a : c.fed) feed(view, a);
  now_ = c.ask_at;
  const auto status = view.status();
  EXPECT_EQ(status.missing_shards, c.missing);
  EXPECT_EQ(status.display(), c.display);
  EXPECT_EQ(fmt::format("{}", status), c.display);
  EXPECT_EQ(status.cluster_name, "main");
}

// missing_shards lists ids with no fresh entry, so all_stale lists all four even though 3/4 ids
// stay known. Entry and exit come from the best fresh node of the first and last shard:
// has_embeddings for entry, has_output for exit. An expected count of 0 is never complete.
INSTANTIATE_TEST_SUITE_P(
    Table, Status,
    testing::Values(
        StatusCase{"empty",
                   std::nullopt,
                   {},
                   kNow,
                   {},
                   "Pipeline 'main': 0/0 shards, 0 replicas, complete: false, entry: false, exit: false"},
        StatusCase{"empty_expected",
                   4,
                   {},
                   kNow,
                   {0, 1, 2, 3},
                   "Pipeline 'main': 0/4 shards, 0 replicas, complete: false, entry: false, exit: false"},
        StatusCase{"shard_two_missing",
                   4,
                   {announcement("a", 0), announcement("b", 1), announcement("d", 3)},
                   kNow,
                   {2},
                   "Pipeline 'main': 3/4 shards, 3 replicas, complete: false, entry: true, exit: true"},
        StatusCase{"complete",
                   4,
                   {announcement("a", 0), announcement("b", 1), announcement("c", 2), announcement("d", 3),
                    announcement("e", 3)},
                   kNow,
                   {},
                   "Pipeline 'main': 4/4 shards, 5 replicas, complete: true, entry: true, exit: true"},
        StatusCase{"adopted_count",
                   std::nullopt,
                   {announcement("a", 0, 2), announcement("b", 1, 2)},
                   kNow,
                   {},
                   "Pipeline 'main': 2/2 shards, 2 replicas, complete: true, entry: true, exit: true"},
        // The best node of shard 3 announced 5 shards, so it lacks the output
        // layer; the lower-scoring replica that has it does not count.
        StatusCase{"best_exit_lacks_output",
                   4,
                   {announcement("a", 0), announcement("b", 1), announcement("c", 2), announcement("d", 3),
                    tweaked("e",
                            [](auto& a) {
                              a = announcement("e", 3, 5);
                              a.capabilities.shard_loaded = true;
                            })},
                   kNow,
                   {},
                   "Pipeline 'main': 4/4 shards, 5 replicas, complete: false, entry: true, exit: false"},
        StatusCase{"all_stale",
                   4,
                   {announcement("a", 0), announcement("b", 1), announcement("d", 3)},
                   kNow + 300,
                   {0, 1, 2, 3},
                   "Pipeline 'main': 3/4 shards, 3 replicas, complete: false, entry: false, exit: false"},
        StatusCase{"entry_without_embeddings",
                   1,
                   {tweaked("a", [](auto& a) { a = announcement("a", 0, 1); a.has_embeddings = false; })},
                   kNow,
                   {},
                   "Pipeline 'main': 1/1 shards, 1 replicas, complete: false, entry: false, exit: true"},
        StatusCase{"zero_expected",
                   0,
                   {announcement("a", 0)},
                   kNow,
                   {},
                   "Pipeline 'main': 1/0 shards, 1 replicas, complete: false, entry: true, exit: false"}),
    [](const auto& info) { return std::string(info.param.name); });

// The count adopted from the announcement is the maximum u32. The missing list stops at
// kMaxListedMissingShards and starts at 1, because shard 0 is present.
TEST_F(ViewTest, HugeAdoptedCountListsABoundedPrefix) {
  auto view = KademliaShardDiscovery::create("main", clock());
  feed(view, announcement("a", 0, std::numeric_limits<std::uint32_t>::max()));
  const auto status = view.status();
  EXPECT_EQ(status.expected_shards, std::numeric_limits<std::uint32_t>::max());
  ASSERT_EQ(status.missing_shards.size(), KademliaShardDiscovery::kMaxListedMissingShards);
  EXPECT_EQ(status.missing_shards.front(), 1U);
  EXPECT_FALSE(status.complete);
}

TEST_F(ViewTest, AnnouncementsPerShardAreBounded) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 4, clock());
  constexpr auto kMax = KademliaShardDiscovery::kMaxAnnouncementsPerShard;
  for (std::size_t i = 0; i < kMax; ++i) {
    // Timestamps kNow−100+i are all fresh at kNow, which fills shard 1 to the limit.
    feed(view, announcement(fmt::format("p{}", i), 1, 4, kNow - 100 + i));
  }
  EXPECT_EQ(feed(view, announcement("late", 1), false),
            fmt::format("[DISCOVERY] Ignoring announcement for shard 1 from late: already {} fresh announcements\n",
                        kMax));
  // A known peer still replaces its own entry.
  feed(view, announcement("p3", 1));
  // Once some have gone stale, the oldest stale one makes room.
  now_ = kNow + 200;
  feed(view, announcement("late", 1, 4, now_));
  EXPECT_EQ(view.status().replicas, kMax);
  now_ = kNow + 200 + 299;  // everything but "late" is stale now
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced)->peer_id, "late");
}

TEST_F(ViewTest, ShardIdsAreBounded) {
  auto view = KademliaShardDiscovery::create("main", clock());
  constexpr auto kMax = KademliaShardDiscovery::kMaxShardIds;
  // Output from filling the ids is captured and then discarded, so only the refusal line is
  // compared.
  testing::internal::CaptureStdout();
  for (std::uint32_t id = 0; id < kMax; ++id) {
    const auto a = announcement("p", id);
    ASSERT_TRUE(view.process_shard_record(bytes(shard_key("main", id)), a.to_bytes()).has_value());
  }
  testing::internal::GetCapturedStdout();
  const auto over = announcement("p", static_cast<std::uint32_t>(kMax));
  EXPECT_EQ(feed(view, over, false),
            fmt::format("[DISCOVERY] Ignoring announcement for shard {} from p: already {} shard ids known\n", kMax,
                        kMax));
  // Known ids still take new peers.
  feed(view, announcement("q", 5));
  EXPECT_EQ(view.status().known_shards, kMax);
}

// A node's own announcement counts in its own view, so the node that holds
// the last missing shard sees the pipeline complete; each newer copy replaces
// the last one, which keeps it fresh. An id beyond the count is left out.
TEST_F(ViewTest, OwnAnnouncementIsPartOfThePipeline) {
  auto view = KademliaShardDiscovery::with_expected_shards("main", 2, clock());
  testing::internal::CaptureStdout();
  // Recording its own announcement prints nothing. Shard 1 of 2 holds the output layer, so exit is
  // true but entry is false.
  view.record_own_announcement(announcement("me", 1, 2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(view.status().display(),
            "Pipeline 'main': 1/2 shards, 1 replicas, complete: false, entry: false, exit: true");
  feed(view, announcement("peer", 0, 2));
  EXPECT_EQ(view.status().display(),
            "Pipeline 'main': 2/2 shards, 2 replicas, complete: true, entry: true, exit: true");

  now_ = kNow + 299;
  view.record_own_announcement(announcement("me", 1, 2, now_));
  // The peer's copy, dated kNow, is stale at kNow+300 and shard 0 becomes missing, yet it still
  // counts among the replicas.
  now_ = kNow + 300;  // the peer's copy is stale now, ours is not
  EXPECT_EQ(view.status().missing_shards, std::vector<std::uint32_t>{0});
  EXPECT_EQ(view.status().replicas, 2U);
  EXPECT_EQ(view.get_best_node_for_shard_with_priority(1, OptimizationPriority::Balanced)->timestamp, kNow + 299);

  // Id 2 is not below the count of 2, so it is not stored; known_shards stays at 2 (ids 0 and 1).
  view.record_own_announcement(announcement("me", 2, 2, now_));
  EXPECT_EQ(view.status().known_shards, 2U);

  auto adopting = KademliaShardDiscovery::create("main", clock());
  // An adopting view also takes its count (1) from its own announcement.
  adopting.record_own_announcement(announcement("me", 0, 1, now_));
  EXPECT_EQ(adopting.status().display(),
            "Pipeline 'main': 1/1 shards, 1 replicas, complete: true, entry: true, exit: true");
}

TEST_F(ViewTest, AnnouncementRecord) {
  const auto view = KademliaShardDiscovery::create("main", clock());
  const auto a = announcement("a", 0);
  // Builds the key and the serialized value without storing anything, so replicas stays 0.
  const auto record = view.create_announcement_record(a);
  EXPECT_EQ(std::string(record.key.begin(), record.key.end()), "/llama-cluster/main/shard/0");
  EXPECT_EQ(record.value, a.to_bytes());
  EXPECT_EQ(view.status().replicas, 0U);
}

}  // namespace
}  // namespace corvane
