#pragma once

// What a shard node publishes in the DHT about the part of the model it
// serves: its shard and layer range, where it listens, and its capabilities.

#include <cstdint>
#include <expected>
#include <string>

#include "layer_range.h"
#include "shard_capabilities.h"
#include "shard_optimization.h"

namespace corvane {

// Field order is the JSON member order of the record.
struct ShardAnnouncement {
  static constexpr std::uint32_t kVersion = 2;

  std::string peer_id;
  std::uint32_t shard_id = 0;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;  // exclusive
  std::uint32_t num_layers = 0;
  bool has_embeddings = false;  // the entry of the pipeline
  bool has_output = false;      // the exit of the pipeline
  std::string multiaddr;
  ShardCapabilities capabilities;
  std::string model_name;
  std::uint32_t total_shards = 0;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::uint32_t version = kVersion;
  QuantizationType quantization = QuantizationType::FP16;
  float model_params_billions = 7.0F;

  // A fresh announcement dated now with the detected capabilities. Refuses a
  // shard count of 0 and a layer range beyond 32 bits.
  static std::expected<ShardAnnouncement, LayerRangeError> create(std::string peer_id, std::uint32_t shard_id,
                                                                  std::uint32_t total_shards,
                                                                  std::uint32_t total_layers,
                                                                  std::string multiaddr, std::string model_name);
  // The same with the capabilities and the time given.
  static std::expected<ShardAnnouncement, LayerRangeError> create(std::string peer_id, std::uint32_t shard_id,
                                                                  std::uint32_t total_shards,
                                                                  std::uint32_t total_layers,
                                                                  std::string multiaddr, std::string model_name,
                                                                  ShardCapabilities capabilities,
                                                                  std::uint64_t timestamp);

  bool operator==(const ShardAnnouncement&) const = default;
};

}  // namespace corvane
