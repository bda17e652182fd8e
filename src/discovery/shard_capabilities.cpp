/*
 * Fills a node's capability record from the machine and scores it. detect reads the CPU count the
 * process may use and two environment variables that declare a GPU. Memory, load, usage and
 * concurrency are fixed figures, so freshly detected records differ only in CPUs and the declared
 * GPU. calculate_score folds a record into one number using the given weights, and to_json_value
 * gives the record as an untyped object.
 */
#include "discovery/shard_capabilities.h"

#include <sched.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "base/decimal.h"

namespace corvane {
namespace {

// Detected GPUs without a declared compute-unit count are assumed to have this
// many.
constexpr std::uint32_t kDefaultGpuComputeUnits = 5000;
constexpr std::uint64_t kFixedMemoryTotalMb = 16384;
constexpr std::uint64_t kFixedMemoryAvailableMb = 8192;
constexpr std::uint32_t kFixedMaxConcurrent = 4;

// Decimal digits with at most a leading plus sign; no spaces, no minus, no
// fraction, and no value beyond T's range.
template <class T>
std::optional<T> parse_strict_decimal(std::string_view text) {
  // Only the plus sign is stripped here; whatever remains, including an empty rest such as "+", is
  // accepted or refused by parse_decimal.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal<T>(text);
}

std::uint32_t affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counting the affinity mask counts only the CPUs this process may be scheduled on. If the call
  // fails or reports zero, the hardware thread count is used instead, raised to 1 because
  // hardware_concurrency may return 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

MachineReadings MachineReadings::of_process() {
  return MachineReadings{.environment = Environment::of_process(), .logical_cpus = affinity_cpu_count()};
}

ShardCapabilities ShardCapabilities::detect() { return detect(MachineReadings::of_process()); }

ShardCapabilities ShardCapabilities::detect(const MachineReadings& machine) {
  ShardCapabilities caps;
  caps.cpu_cores = machine.logical_cpus;
  caps.cpu_usage = 0.0;
  caps.memory_total_mb = kFixedMemoryTotalMb;
  caps.memory_available_mb = kFixedMemoryAvailableMb;
  caps.gpu_usage = 0.0;
  caps.latency_ms = 0.0;
  caps.reputation = 1.0;
  caps.shard_loaded = false;
  caps.active_requests = 0;
  caps.max_concurrent = kFixedMaxConcurrent;

  std::optional<std::uint64_t> gpu_memory;
  if (auto text = machine.environment.get("NODE_GPU_MEMORY_MB")) {
    gpu_memory = parse_strict_decimal<std::uint64_t>(*text);
  }
  // A GPU counts as present whenever NODE_GPU_MEMORY_MB parses, even as "0". Its compute units
  // then default to 5000 unless NODE_GPU_COMPUTE_UNITS parses too, so a malformed unit count falls
  // back rather than hiding the GPU.
  if (gpu_memory) {
    caps.gpu_memory_mb = *gpu_memory;
    caps.gpu_available = true;
    caps.gpu_compute_units = kDefaultGpuComputeUnits;
    if (auto text = machine.environment.get("NODE_GPU_COMPUTE_UNITS")) {
      if (auto units = parse_strict_decimal<std::uint32_t>(*text)) caps.gpu_compute_units = *units;
    }
  } else {
    caps.gpu_memory_mb = 0;
    caps.gpu_compute_units = 0;
    caps.gpu_available = false;
  }
  return caps;
}

double ShardCapabilities::calculate_score(const ScoreWeights& w) const {
  // Each weighted term has a share in 0..1 for in-range inputs, and cores count fully from 16 up.
  // For a freshly detected 8-CPU node without a GPU: cpu 0.15·0.5 = 0.075, memory 0.15·8192/16384
  // = 0.075, latency 0.2, reputation 0.2, GPU 0 and load 0.1, giving 0.65.
  const double cpu = w.cpu_weight * (1.0 - cpu_usage / 100.0) *
                     std::min(static_cast<double>(cpu_cores) / 16.0, 1.0);
  const double memory = w.memory_weight * static_cast<double>(memory_available_mb) /
                        static_cast<double>(std::max<std::uint64_t>(memory_total_mb, 1));
  const double latency = w.latency_weight * 1.0 / (1.0 + latency_ms / 100.0);
  const double trust = w.reputation_weight * std::clamp(reputation, 0.0, 1.0);
  double gpu_share = 0.0;
  // The GPU share saturates at 24576 MB and 10000 compute units. A GPU declared with 0 MB adds
  // nothing, not even the usage part. Example: 12288 MB, 5000 units and 0 % usage give 0.25 + 0.15
  // + 0.2 = 0.6, times the 0.25 weight = 0.15.
  if (gpu_available && gpu_memory_mb > 0) {
    gpu_share = 0.5 * std::min(static_cast<double>(gpu_memory_mb) / 24576.0, 1.0) +
                0.3 * std::min(static_cast<double>(gpu_compute_units) / 10000.0, 1.0) +
                0.2 * (1.0 - gpu_usage / 100.0);
  }
  const double gpu = w.gpu_weight * gpu_share;
  // The load and shard-loaded terms carry fixed weights of 0.1 outside ScoreWeights. A
  // max_concurrent of 0 is treated as 1, just as a memory total of 0 is, so neither divides by
  // zero.
  const double load = 0.1 * (1.0 - static_cast<double>(active_requests) /
                                       static_cast<double>(std::max<std::uint32_t>(max_concurrent, 1)));
  const double loaded = shard_loaded ? 0.1 : 0.0;
  return cpu + memory + latency + trust + gpu + load + loaded;
}

// Members are set by name one at a time, so a field added to the struct must be added here as well
// as to the json record.
JsonValue ShardCapabilities::to_json_value() const {
  JsonValue v = JsonValue::object();
  v["cpu_cores"] = cpu_cores;
  v["cpu_usage"] = cpu_usage;
  v["memory_total_mb"] = memory_total_mb;
  v["memory_available_mb"] = memory_available_mb;
  v["gpu_memory_mb"] = gpu_memory_mb;
  v["gpu_compute_units"] = gpu_compute_units;
  v["gpu_usage"] = gpu_usage;
  v["gpu_available"] = gpu_available;
  v["latency_ms"] = latency_ms;
  v["reputation"] = reputation;
  v["shard_loaded"] = shard_loaded;
  v["active_requests"] = active_requests;
  v["max_concurrent"] = max_concurrent;
  return v;
}

}  // namespace corvane
