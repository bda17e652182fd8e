#pragma once

// Printable summary of a cluster's pipeline of shards.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane {

struct PipelineStatus {
  std::string cluster_name;
  // Shard ids below the expected count without a fresh node, ascending (the
  // lowest few thousand when a huge count leaves nearly all missing).
  std::vector<std::uint32_t> missing_shards;
  std::uint32_t known_shards = 0;
  std::uint32_t expected_shards = 0;
  // Announcements stored over all shards, stale ones included.
  std::uint32_t replicas = 0;
  bool complete = false;
  bool has_entry = false;
  bool has_exit = false;

  // "Pipeline 'main': 3/4 shards, 3 replicas, complete: false, entry: true,
  // exit: true"; the missing shards are not part of it.
  std::string display() const;

  bool operator==(const PipelineStatus&) const = default;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::PipelineStatus> : fmt::formatter<std::string_view> {
  auto format(const corvane::PipelineStatus& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.display(), ctx);
  }
};
