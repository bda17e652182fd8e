#pragma once

// A capabilities record of an ordinary eight-core machine, shared by the
// discovery and announcement tests.

#include "discovery/shard_capabilities.h"

namespace corvane::testing_support {

inline ShardCapabilities eight_cpus() {
  ShardCapabilities caps;
  caps.cpu_cores = 8;
  caps.memory_total_mb = 16384;
  caps.memory_available_mb = 8192;
  caps.reputation = 1.0;
  caps.max_concurrent = 4;
  return caps;
}

}  // namespace corvane::testing_support
