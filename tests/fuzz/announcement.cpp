// Announcement records come from the DHT, which any peer writes: reading
// must never crash, and whatever reads must write back to the same record.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/kademlia_shard_discovery.h"
#include "discovery/shard_announcement.h"

namespace {

bool all_finite(const corvane::ShardAnnouncement& a) {
  const auto& c = a.capabilities;
  return std::isfinite(c.cpu_usage) && std::isfinite(c.gpu_usage) && std::isfinite(c.latency_ms) &&
         std::isfinite(c.reputation) && std::isfinite(a.model_params_billions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto read = corvane::ShardAnnouncement::from_bytes(bytes);
  if (read && all_finite(*read)) {
    const auto again = corvane::ShardAnnouncement::from_bytes(read->to_bytes());
    if (!again || !(*again == *read)) __builtin_trap();
  }
  if (read) {
    auto view = corvane::KademliaShardDiscovery::create("main", [] { return std::uint64_t{1'700'000'000}; });
    const auto record = view.create_announcement_record(*read);
    view.process_shard_record(record.key, record.value);
    (void)view.status();
  }
  return 0;
}
