#pragma once

// DHT keys of the cluster's records.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// "/llama-cluster/<cluster>/shard/<id>": the key of a shard announcement. The
// cluster name is inserted unchanged; every node of a cluster must form the
// same bytes.
std::string shard_key(std::string_view cluster_name, std::uint32_t shard_id);

}  // namespace corvane
