#pragma once

// A node's view of its cluster, built from the shard announcements it reads
// back from the DHT: at most one announcement per peer for each shard id, the
// shard count the cluster should have, and the choice of the best fresh node
// per shard. It has no lock, thread, timer or persistence of its own.
//
// DHT records can be written by any peer, so the view keeps only records of
// its own cluster stored under their own shard's key, bounds what it keeps,
// and does not let a record dated far ahead stay fresh for ever.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/pipeline_status.h"
#include "discovery/shard_announcement.h"
#include "discovery/shard_capabilities.h"
#include "discovery/shard_optimization.h"

namespace corvane {

// The DHT record of an announcement as the node publishes it: no publisher,
// no expiry.
struct AnnouncementRecord {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
};

// Seconds since the Unix epoch, 0 while the clock reads before 1970.
using UnixClock = std::function<std::uint64_t()>;

class KademliaShardDiscovery {
 public:
  // From this age on an announcement is stale.
  static constexpr std::uint64_t kStaleAfterSecs = 300;
  // An announcement dated further ahead than this is not fresh (yet): without
  // the bound, a timestamp near 2^64 would keep a record fresh for ever.
  static constexpr std::uint64_t kMaxFutureSecs = 300;
  // Bounds on what peers can make the view keep.
  static constexpr std::size_t kMaxAnnouncementsPerShard = 64;
  static constexpr std::size_t kMaxShardIds = 1024;
  // The status lists at most this many missing shard ids, the lowest.
  static constexpr std::size_t kMaxListedMissingShards = 4096;
  // An announcement is a few hundred bytes; larger values are not read.
  static constexpr std::size_t kMaxRecordValueBytes = 16 * 1024;

  // A view with no expected shard count; it adopts the count of the first
  // announcement it stores.
  static KademliaShardDiscovery create(std::string cluster_name, UnixClock clock = {});
  static KademliaShardDiscovery with_expected_shards(std::string cluster_name, std::uint32_t expected_shards,
                                                     UnixClock clock = {});

  const std::string& cluster_name() const { return cluster_name_; }
  std::optional<std::uint32_t> expected_shards() const { return expected_shards_; }
  std::uint64_t stale_after_secs() const { return kStaleAfterSecs; }
  const ScoreWeights& weights() const { return weights_; }

  // The record to publish for `announcement` under this view's cluster. Does
  // not store it; a value that cannot be written is left empty.
  AnnouncementRecord create_announcement_record(const ShardAnnouncement& announcement) const;

  // Takes a record found in the DHT: the announcement if it was read, belongs
  // under `key`, is fresh and was stored. Unreadable values are dropped
  // silently; everything else dropped is logged.
  std::optional<ShardAnnouncement> process_shard_record(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> value);

  // Takes the node's own announcement, as it is published, into the view:
  // a node's own shard is part of the pipeline it sees. Nothing is taken for
  // a shard id at or beyond the expected count, which no pipeline holds.
  void record_own_announcement(const ShardAnnouncement& announcement);

  // The best fresh announcement of a shard; on equal scores the later one.
  const ShardAnnouncement* get_best_node_for_shard_with_priority(std::uint32_t shard_id,
                                                                 OptimizationPriority priority) const;
  double calculate_priority_score(const ShardAnnouncement& announcement, OptimizationPriority priority) const;
  // The best node of the last shard, if it holds the output layer.
  const ShardAnnouncement* exit_node() const;
  PipelineStatus status() const;

  bool is_fresh(const ShardAnnouncement& announcement) const;

 private:
  KademliaShardDiscovery(std::string cluster_name, std::optional<std::uint32_t> expected_shards, UnixClock clock);

  // Stores a fresh announcement; false (with a log line) when a bound is hit.
  bool store(const ShardAnnouncement& announcement);

  std::string cluster_name_;
  std::optional<std::uint32_t> expected_shards_;
  std::map<std::uint32_t, std::vector<ShardAnnouncement>> shards_;
  ScoreWeights weights_;
  UnixClock clock_;
};

}  // namespace corvane
