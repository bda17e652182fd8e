/*
 * Decides whether a directory entry, with its links resolved, lies strictly below an
 * already-resolved directory, by resolving the entry and comparing path components from the root.
 */
#include "base/contained_path.h"

#include <algorithm>
#include <iterator>

namespace corvane {

bool resolves_inside(const std::filesystem::path& canonical_dir, const std::filesystem::path& entry) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(entry, ec);
  if (ec) return false;
  // Component-wise, so that "/srv/share-other" is not taken for "/srv/share".
  const auto dir_components = std::distance(canonical_dir.begin(), canonical_dir.end());
  const auto target_components = std::distance(target.begin(), target.end());
  // The directory itself, or any path with no more components than it, does not count as inside.
  if (target_components <= dir_components) return false;
  return std::equal(canonical_dir.begin(), canonical_dir.end(), target.begin());
}

}  // namespace corvane
