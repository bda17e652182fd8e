#pragma once

// Keeping directory scans inside their directory: a symbolic link found in a
// shared directory is followed only when its target lies inside it too.

#include <filesystem>

namespace corvane {

// Whether `entry`, with every symbolic link resolved, names something inside
// `canonical_dir` (itself already resolved). False when it cannot be resolved.
bool resolves_inside(const std::filesystem::path& canonical_dir, const std::filesystem::path& entry);

}  // namespace corvane
