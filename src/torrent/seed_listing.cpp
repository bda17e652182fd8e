#include "torrent/seed_listing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "console/console_line.h"
#include "console/log_text.h"

namespace torrent {

bool readable_or_skipped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  skipped_unreadable(path, std::error_code(errno, std::generic_category()));
  return false;
}

void skipped_unreadable(const std::filesystem::path& path, const std::error_code& error) {
  corvane::print_line(
      fmt::format("[TORRENT] Skipping {}: cannot read it ({})", corvane::log_text(path.native()), error.message()));
}

void listing_ended(const std::filesystem::path& dir, const std::error_code& error) {
  corvane::print_error_line(fmt::format("[TORRENT] Listing of {} ended early: {}", corvane::log_text(dir.native()),
                                        error.message()));
}

}  // namespace torrent
