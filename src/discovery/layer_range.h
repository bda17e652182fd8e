#pragma once

// How a model's transformer layers are cut into per-shard ranges: every shard
// gets total_layers / total_shards layers (rounded down) and the last shard
// also takes the remainder. A shard id at or beyond the count gets the range
// it would have if the model went on, beyond the model's layers.

#include <cstdint>
#include <expected>

#include <fmt/format.h>

namespace corvane {

struct LayerRange {
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;  // exclusive
  std::uint32_t num_layers = 0;
  bool has_embeddings = false;
  bool has_output = false;

  bool operator==(const LayerRange&) const = default;
};

enum class LayerRangeError {
  // A model cut into 0 shards has no per-shard range.
  no_shards,
  // The range of a shard far beyond the count would not fit 32 bits.
  out_of_range,
};

std::expected<LayerRange, LayerRangeError> layer_range(std::uint32_t shard_id, std::uint32_t total_shards,
                                                       std::uint32_t total_layers);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::LayerRangeError> : fmt::formatter<std::string_view> {
  auto format(corvane::LayerRangeError e, fmt::format_context& ctx) const {
    std::string_view text = "unknown layer range error";
    switch (e) {
      case corvane::LayerRangeError::no_shards: text = "the total shard count is 0"; break;
      case corvane::LayerRangeError::out_of_range: text = "the shard's layer range exceeds 32 bits"; break;
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
