#pragma once

// The lines the shard node prints while it starts: the banner and the block
// about its own shard file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/layer_range.h"

namespace tessivar {

std::vector<std::string> banner_lines(std::string_view cluster, std::uint32_t shard_id, std::uint32_t total_shards,
                                      std::string_view model_name, const corvane::LayerRange& layers,
                                      std::string_view bootstrap);

// The own shard file was registered: its path and, unless it is 0, its size.
std::vector<std::string> shard_loaded_lines(std::uint32_t shard_id, const std::filesystem::path& path,
                                            std::uint64_t size);

// The own shard file is missing; the node joins anyway.
std::vector<std::string> shard_missing_lines(std::uint32_t shard_id, std::string_view error,
                                             const std::filesystem::path& expected);

}  // namespace tessivar
