/*
 * Computes a shard's layer range from equal, rounded-down shares, with the last shard taking the
 * remainder; shard 0 holds the embeddings and the last shard holds the output.
 */
#include "discovery/layer_range.h"

#include <limits>

namespace corvane {

std::expected<LayerRange, LayerRangeError> layer_range(std::uint32_t shard_id, std::uint32_t total_shards,
                                                       std::uint32_t total_layers) {
  if (total_shards == 0) return std::unexpected(LayerRangeError::no_shards);
  // Worked in 64 bits: (2^32 - 1 + 1) * (2^32 - 1) still fits, so nothing
  // below can wrap before the 32-bit check.
  const std::uint64_t per_shard = total_layers / total_shards;
  const std::uint64_t next = static_cast<std::uint64_t>(shard_id) + 1;
  const bool last = next == total_shards;
  const std::uint64_t start = shard_id * per_shard;
  // Example: 10 layers and 3 shards give per_shard 3 and ranges 0-3, 3-6 and 6-10; shard 5 would
  // get 15-18.
  const std::uint64_t end = last ? total_layers : next * per_shard;
  // Only end needs checking, because start never exceeds it.
  if (end > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(LayerRangeError::out_of_range);
  return LayerRange{
      .layer_start = static_cast<std::uint32_t>(start),
      .layer_end = static_cast<std::uint32_t>(end),
      .num_layers = static_cast<std::uint32_t>(end - start),
      .has_embeddings = shard_id == 0,
      .has_output = last,
  };
}

}  // namespace corvane
