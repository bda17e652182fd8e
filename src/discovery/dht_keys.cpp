/*
 * Formats the shard key from the cluster name and the shard id in decimal.
 */
#include "discovery/dht_keys.h"

#include <fmt/format.h>

namespace corvane {

std::string shard_key(std::string_view cluster_name, std::uint32_t shard_id) {
  return fmt::format("/llama-cluster/{}/shard/{}", cluster_name, shard_id);
}

}  // namespace corvane
