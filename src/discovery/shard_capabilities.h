#pragma once

// A node's hardware and load as carried inside its shard announcement, and
// the capability score by which nodes serving the same shard are compared.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/environment.h"
#include "json/record.h"
#include "json/value.h"

namespace corvane {

// The weights of the capability score. These defaults are the only set in
// use; every node must score alike, so they are not configurable.
struct ScoreWeights {
  double cpu_weight = 0.15;
  double memory_weight = 0.15;
  double latency_weight = 0.2;
  double reputation_weight = 0.2;
  double gpu_weight = 0.25;
};

// What capability detection reads from the machine. Tests build their own.
struct MachineReadings {
  Environment environment;
  // Logical CPUs the process may run on.
  std::uint32_t logical_cpus = 1;

  static MachineReadings of_process();
};

// Field order is the JSON member order of the record.
struct ShardCapabilities {
  std::uint32_t cpu_cores = 0;
  double cpu_usage = 0.0;
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t gpu_memory_mb = 0;
  std::uint32_t gpu_compute_units = 0;
  double gpu_usage = 0.0;
  bool gpu_available = false;
  double latency_ms = 0.0;
  double reputation = 0.0;
  bool shard_loaded = false;
  std::uint32_t active_requests = 0;
  std::uint32_t max_concurrent = 0;

  // The node's capabilities: the CPU count, a GPU declared through
  // NODE_GPU_MEMORY_MB / NODE_GPU_COMPUTE_UNITS, fixed figures otherwise.
  // Never fails: an unusable variable counts as unset.
  static ShardCapabilities detect();
  static ShardCapabilities detect(const MachineReadings& machine);

  // Larger is better. Loads above 100 % or more requests than slots are not
  // clamped and make their terms negative.
  double calculate_score(const ScoreWeights& weights) const;

  // The record as an untyped JSON object, as the capabilities report carries
  // it (its members then come in name order, not field order).
  JsonValue to_json_value() const;

  bool operator==(const ShardCapabilities&) const = default;
};

constexpr auto json_record(std::type_identity<ShardCapabilities>) {
  using C = ShardCapabilities;
  return json::record("ShardCapabilities", json::field("cpu_cores", &C::cpu_cores),
                      json::field("cpu_usage", &C::cpu_usage), json::field("memory_total_mb", &C::memory_total_mb),
                      json::field("memory_available_mb", &C::memory_available_mb),
                      json::field("gpu_memory_mb", &C::gpu_memory_mb),
                      json::field("gpu_compute_units", &C::gpu_compute_units),
                      json::field("gpu_usage", &C::gpu_usage), json::field("gpu_available", &C::gpu_available),
                      json::field("latency_ms", &C::latency_ms), json::field("reputation", &C::reputation),
                      json::field("shard_loaded", &C::shard_loaded),
                      json::field("active_requests", &C::active_requests),
                      json::field("max_concurrent", &C::max_concurrent));
}

}  // namespace corvane
