/*
 * Builds shard announcements and converts them to and from the JSON bytes of their DHT record. The
 * short create fills in the detected capabilities and the current time, then hands over to the
 * long create. The long create takes the layer bounds and pipeline-end flags from layer_range and
 * sets version, quantization and parameter count to fixed values. Both byte conversions go through
 * the json record declared with the struct.
 */
#include "discovery/shard_announcement.h"

#include <utility>

#include "json/json.h"
#include "base/unix_time.h"

namespace corvane {

std::expected<ShardAnnouncement, LayerRangeError> ShardAnnouncement::create(
    std::string peer_id, std::uint32_t shard_id, std::uint32_t total_shards, std::uint32_t total_layers,
    std::string multiaddr, std::string model_name) {
  return create(std::move(peer_id), shard_id, total_shards, total_layers, std::move(multiaddr),
                std::move(model_name), ShardCapabilities::detect(), unix_seconds_now());
}

std::expected<ShardAnnouncement, LayerRangeError> ShardAnnouncement::create(
    std::string peer_id, std::uint32_t shard_id, std::uint32_t total_shards, std::uint32_t total_layers,
    std::string multiaddr, std::string model_name, ShardCapabilities capabilities, std::uint64_t timestamp) {
  auto range = layer_range(shard_id, total_shards, total_layers);
  // An invalid shard or layer split yields no announcement; the error from layer_range is passed
  // on unchanged.
  if (!range) return std::unexpected(range.error());
  ShardAnnouncement a;
  a.peer_id = std::move(peer_id);
  a.shard_id = shard_id;
  a.layer_start = range->layer_start;
  a.layer_end = range->layer_end;
  a.num_layers = range->num_layers;
  a.has_embeddings = range->has_embeddings;
  a.has_output = range->has_output;
  a.multiaddr = std::move(multiaddr);
  a.capabilities = capabilities;
  a.model_name = std::move(model_name);
  a.total_shards = total_shards;
  a.timestamp = timestamp;
  a.version = kVersion;
  // Quantization and model size are not parameters: each created announcement states FP16 and 7
  // billion parameters, whatever model_name says.
  a.quantization = QuantizationType::FP16;
  a.model_params_billions = 7.0F;
  return a;
}

std::vector<std::uint8_t> ShardAnnouncement::to_bytes() const {
  const std::string text = json::write(*this);
  return {text.begin(), text.end()};
}

std::expected<ShardAnnouncement, json::Error> ShardAnnouncement::from_bytes(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed in place as characters rather than copied; checking that they form
  // complete, valid JSON text is left entirely to json::read.
  return json::read<ShardAnnouncement>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvane
