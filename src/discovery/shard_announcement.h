#pragma once

// What a shard node publishes in the DHT about the part of the model it
// serves: its shard and layer range, where it listens, and its capabilities.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "json/error.h"
#include "json/record.h"

#include "discovery/layer_range.h"
#include "discovery/shard_capabilities.h"
#include "discovery/shard_optimization.h"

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

  // The compact JSON text, members in field order: the value of the
  // announcement's DHT record. Writing into memory cannot fail; a field that
  // is not finite is written as null, which readers then reject.
  std::vector<std::uint8_t> to_bytes() const;
  // Reads one complete JSON text: an object with all 15 members (others
  // skipped, none twice) or an array of the 15 values in field order.
  static std::expected<ShardAnnouncement, json::Error> from_bytes(std::span<const std::uint8_t> bytes);

  bool operator==(const ShardAnnouncement&) const = default;
};

constexpr auto json_record(std::type_identity<ShardAnnouncement>) {
  using A = ShardAnnouncement;
  return json::record("ShardAnnouncement", json::field("peer_id", &A::peer_id), json::field("shard_id", &A::shard_id),
                      json::field("layer_start", &A::layer_start), json::field("layer_end", &A::layer_end),
                      json::field("num_layers", &A::num_layers), json::field("has_embeddings", &A::has_embeddings),
                      json::field("has_output", &A::has_output), json::field("multiaddr", &A::multiaddr),
                      json::field("capabilities", &A::capabilities), json::field("model_name", &A::model_name),
                      json::field("total_shards", &A::total_shards), json::field("timestamp", &A::timestamp),
                      json::field("version", &A::version), json::field("quantization", &A::quantization),
                      json::field("model_params_billions", &A::model_params_billions));
}

}  // namespace corvane
