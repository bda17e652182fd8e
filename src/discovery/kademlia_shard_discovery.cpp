/*
 * Keeps a bounded per-shard map of announcements and chooses among them. Records enter through
 * process_shard_record, which checks size, parse, key, date and freshness before store, or through
 * record_own_announcement for the node's own. Both adopt the first stored announcement's shard
 * count when none is set. Every choice of a node checks freshness against clock_ when it is made,
 * so an entry stored fresh is later skipped without being removed.
 */
#include "discovery/kademlia_shard_discovery.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "console/console_line.h"
#include "discovery/dht_keys.h"
#include "console/log_text.h"
#include "base/unix_time.h"

namespace corvane {
namespace {

// Keys come from peers; a log line shows at most this much of one.
constexpr std::size_t kMaxLoggedKeyBytes = 256;

// The raw key is cut to 256 bytes before escaping, and log_text is given four times that, so the
// escape itself never cuts. A longer key shows its first 256 bytes plus "...", and a UTF-8
// character split by that cut shows its remaining bytes as \xNN.
std::string shown_key(std::span<const std::uint8_t> key) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  constexpr std::size_t kShownBytes = kMaxLoggedKeyBytes * kLogTextMaxExpansion;
  if (text.size() <= kMaxLoggedKeyBytes) return log_text(text, kShownBytes);
  return log_text(text.substr(0, kMaxLoggedKeyBytes), kShownBytes) + "...";
}

bool key_is(std::span<const std::uint8_t> key, std::string_view expected) {
  // The four-iterator form also compares lengths, so a key that only starts with the expected one
  // does not match.
  return std::equal(key.begin(), key.end(), expected.begin(), expected.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace

KademliaShardDiscovery::KademliaShardDiscovery(std::string cluster_name,
                                               std::optional<std::uint32_t> expected_shards, UnixClock clock)
    : cluster_name_(std::move(cluster_name)),
      expected_shards_(expected_shards),
      clock_(clock ? std::move(clock) : UnixClock(unix_seconds_now)) {}

KademliaShardDiscovery KademliaShardDiscovery::create(std::string cluster_name, UnixClock clock) {
  return KademliaShardDiscovery(std::move(cluster_name), std::nullopt, std::move(clock));
}

KademliaShardDiscovery KademliaShardDiscovery::with_expected_shards(std::string cluster_name,
                                                                    std::uint32_t expected_shards,
                                                                    UnixClock clock) {
  return KademliaShardDiscovery(std::move(cluster_name), expected_shards, std::move(clock));
}

AnnouncementRecord KademliaShardDiscovery::create_announcement_record(const ShardAnnouncement& announcement) const {
  const auto key = shard_key(cluster_name_, announcement.shard_id);
  AnnouncementRecord record;
  record.key.assign(key.begin(), key.end());
  record.value = announcement.to_bytes();
  return record;
}

bool KademliaShardDiscovery::is_fresh(const ShardAnnouncement& a) const {
  const std::uint64_t now = clock_();
  // A clock before 1970 reads 0 and makes every age 0: nothing to measure
  // against, so nothing is judged stale or too far ahead.
  if (now == 0) return true;
  // With now = 1000, a timestamp of 1300 is fresh and 1301 is not; in the past, 701 is fresh and
  // 700, exactly 300 s old, is stale.
  if (a.timestamp > now) return a.timestamp - now <= kMaxFutureSecs;
  return now - a.timestamp < kStaleAfterSecs;
}

std::optional<ShardAnnouncement> KademliaShardDiscovery::process_shard_record(std::span<const std::uint8_t> key,
                                                                              std::span<const std::uint8_t> value) {
  // Oversized values are refused before any parsing work.
  if (value.size() > kMaxRecordValueBytes) return std::nullopt;
  auto parsed = ShardAnnouncement::from_bytes(value);
  if (!parsed) return std::nullopt;
  const ShardAnnouncement& a = *parsed;
  const auto peer = log_text(a.peer_id);

  // Anyone can store anything under any key: a record is only taken for the
  // shard and cluster its key names.
  const auto expected_key = shard_key(cluster_name_, a.shard_id);
  if (!key_is(key, expected_key)) {
    print_line(fmt::format("[DISCOVERY] Ignoring announcement for shard {} from {} stored under key {} (expected {})",
                           a.shard_id, peer, shown_key(key), log_text(expected_key)));
    return std::nullopt;
  }
  const std::uint64_t now = clock_();
  // This applies the same future bound as is_fresh, including its rule for a clock that reads 0.
  // It is checked first so that this case gets its own log line.
  if (now != 0 && a.timestamp > now && a.timestamp - now > kMaxFutureSecs) {
    print_line(fmt::format("[DISCOVERY] Ignoring announcement for shard {} from {} dated {} s in the future",
                           a.shard_id, peer, a.timestamp - now));
    return std::nullopt;
  }
  if (!is_fresh(a)) {
    print_line(fmt::format("[DISCOVERY] Ignoring stale announcement for shard {} from {}", a.shard_id, peer));
    return std::nullopt;
  }
  if (!store(a)) return std::nullopt;
  // Only the first stored announcement sets the count; later ones with another total_shards leave
  // it unchanged.
  if (!expected_shards_) expected_shards_ = a.total_shards;
  print_line(fmt::format("[DISCOVERY] Processed shard {} from {} (layers {}-{})", a.shard_id, peer, a.layer_start,
                         a.layer_end));
  return std::move(*parsed);
}

void KademliaShardDiscovery::record_own_announcement(const ShardAnnouncement& announcement) {
  // The node's own announcement goes through neither the freshness check nor the key check.
  if (expected_shards_ && announcement.shard_id >= *expected_shards_) return;
  if (!store(announcement)) return;
  if (!expected_shards_) expected_shards_ = announcement.total_shards;
}

bool KademliaShardDiscovery::store(const ShardAnnouncement& a) {
  auto it = shards_.find(a.shard_id);
  if (it == shards_.end()) {
    // The id cap applies only to a new id; the empty list made for it then always takes the
    // announcement.
    if (shards_.size() >= kMaxShardIds) {
      print_line(fmt::format("[DISCOVERY] Ignoring announcement for shard {} from {}: already {} shard ids known",
                             a.shard_id, log_text(a.peer_id), shards_.size()));
      return false;
    }
    it = shards_.emplace(a.shard_id, std::vector<ShardAnnouncement>{}).first;
  }
  auto& list = it->second;
  auto same_peer = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.peer_id == a.peer_id; });
  // Whatever its timestamp, a peer's announcement replaces its earlier one for the same shard, and
  // a replacement never needs room.
  if (same_peer != list.end()) {
    *same_peer = a;
    return true;
  }
  if (list.size() >= kMaxAnnouncementsPerShard) {
    // Room is made only by dropping a stale entry (the oldest), which no
    // selection looks at any more; fresh ones are never pushed out.
    auto oldest_stale = list.end();
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (!is_fresh(*s) && (oldest_stale == list.end() || s->timestamp < oldest_stale->timestamp)) oldest_stale = s;
    }
    if (oldest_stale == list.end()) {
      print_line(fmt::format("[DISCOVERY] Ignoring announcement for shard {} from {}: already {} fresh announcements",
                             a.shard_id, log_text(a.peer_id), list.size()));
      return false;
    }
    list.erase(oldest_stale);
  }
  list.push_back(a);
  return true;
}

const ShardAnnouncement* KademliaShardDiscovery::get_best_node_for_shard_with_priority(
    std::uint32_t shard_id, OptimizationPriority priority) const {
  const auto it = shards_.find(shard_id);
  if (it == shards_.end()) return nullptr;
  const ShardAnnouncement* best = nullptr;
  double best_score = 0.0;
  // Stale candidates are skipped, so a shard holding only stale entries yields nullptr, as an
  // unknown one does.
  for (const auto& candidate : it->second) {
    if (!is_fresh(candidate)) continue;
    const double score = calculate_priority_score(candidate, priority);
    // Written so that a NaN on either side lets the later one win, as equal
    // scores do.
    if (best == nullptr || !(best_score > score)) {
      best = &candidate;
      best_score = score;
    }
  }
  return best;
}

double KademliaShardDiscovery::calculate_priority_score(const ShardAnnouncement& a,
                                                        OptimizationPriority priority) const {
  const double f = a.capabilities.calculate_score(weights_);
  const double s = speed_factor(a.quantization);
  const double q = quality_factor(a.quantization);
  const double m = memory_factor(a.quantization);
  switch (priority) {
    case OptimizationPriority::Speed:
      return 0.5 * f + 0.5 * (s / 10.0);
    case OptimizationPriority::Quality:
      return 0.5 * f + 0.5 * q;
    case OptimizationPriority::Balanced:
      // Example: f = 0.8, s = 5 and q = 0.9 give 0.32 + 0.15 + 0.27 = 0.74.
      return 0.4 * f + 0.3 * (s / 10.0) + 0.3 * q;
    case OptimizationPriority::Memory: {
      const auto& c = a.capabilities;
      // A total of 0 is divided as 1; 4096 MB free of 8192 gives a free share of 0.5.
      const double free_share = static_cast<double>(c.memory_available_mb) /
                                static_cast<double>(std::max<std::uint64_t>(c.memory_total_mb, 1));
      return 0.3 * f + 0.4 * (1.0 - m) + 0.3 * free_share;
    }
  }
  // Reached only for a priority value outside the named enumerators, giving the capability score
  // alone.
  return f;
}

const ShardAnnouncement* KademliaShardDiscovery::exit_node() const {
  // There is no exit without a known, nonzero count; the last shard is count - 1.
  if (!expected_shards_ || *expected_shards_ == 0) return nullptr;
  const auto* best = get_best_node_for_shard_with_priority(*expected_shards_ - 1, OptimizationPriority::Balanced);
  // Only the chosen node's has_output counts. If it lacks the output layer there is no exit, even
  // when another replica of that shard has it.
  return best != nullptr && best->has_output ? best : nullptr;
}

PipelineStatus KademliaShardDiscovery::status() const {
  PipelineStatus s;
  s.cluster_name = cluster_name_;
  // Counts every id with a list, including ids whose entries are all stale.
  s.known_shards = static_cast<std::uint32_t>(shards_.size());
  for (const auto& [id, list] : shards_) s.replicas += static_cast<std::uint32_t>(list.size());
  const auto* entry = get_best_node_for_shard_with_priority(0, OptimizationPriority::Balanced);
  // The entry is the best Balanced node of shard 0, counted only if it holds the embeddings.
  s.has_entry = entry != nullptr && entry->has_embeddings;
  s.has_exit = exit_node() != nullptr;
  if (!expected_shards_) {
    // Without a count, the known ids stand in for it and the pipeline is never complete.
    s.expected_shards = s.known_shards;
    s.complete = false;
    return s;
  }
  const std::uint32_t n = *expected_shards_;
  s.expected_shards = n;
  // The count may have been adopted from a peer, up to 2^32 - 1, while at
  // most kMaxShardIds ids hold announcements: the list stops after
  // kMaxListedMissingShards entries, so the walk stays short, and a count
  // above the ids known is incomplete whatever the walk finds.
  bool all_present = n <= shards_.size();
  for (std::uint32_t i = 0; i < n && s.missing_shards.size() < kMaxListedMissingShards; ++i) {
    if (get_best_node_for_shard_with_priority(i, OptimizationPriority::Balanced) == nullptr) {
      s.missing_shards.push_back(i);
      all_present = false;
    }
  }
  // Example: a count of 3 with fresh nodes for shards 0, 1 and 2 leaves all_present true; complete
  // then still needs the entry and exit flags.
  s.complete = all_present && s.has_entry && s.has_exit;
  return s;
}

}  // namespace corvane
