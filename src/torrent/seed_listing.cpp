/*
 * Decides whether a directory entry can be seeded: seedable_stamp stats it with links followed and
 * turns each failure into a reason, and seedable_or_skipped adds an open check and prints a skip
 * line for everything except directories. The other helpers print the shared skip and error lines,
 * so both scans word them the same way.
 */
#include "torrent/seed_listing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "console/console_line.h"
#include "console/log_text.h"

namespace torrent {
namespace {

std::string cannot_read(const std::error_code& error) { return fmt::format("cannot read it ({})", error.message()); }

void skipped(const std::filesystem::path& path, std::string_view reason) {
  corvane::print_line(fmt::format("[TORRENT] Skipping {}: {}", corvane::log_text(path.native()), reason));
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  // Regular files never reach this point.
  return "unknown kind";
}

}  // namespace

std::expected<FileStamp, Unseedable> seedable_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved before lstat can overwrite it.
    const int error = errno;
    if (error == ELOOP) return std::unexpected(Unseedable{"symbolic link loop"});
    struct stat link {};
    // stat reports ENOENT for a link whose target is missing; lstat tells that case apart from a
    // path that does not exist at all.
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(Unseedable{"dangling symbolic link"});
    }
    return std::unexpected(Unseedable{cannot_read(std::error_code(error, std::generic_category()))});
  }
  if (!S_ISREG(st.st_mode)) {
    // stat followed links, so a link to a directory is flagged as a directory too and passed over
    // without a line.
    return std::unexpected(Unseedable{fmt::format("not a regular file ({})", kind_of(st.st_mode)), S_ISDIR(st.st_mode)});
  }
  return stamp_of(st);
}

bool seedable_or_skipped(const std::filesystem::path& path) {
  auto stamp = seedable_stamp(path);
  if (!stamp) {
    // Directories are passed over without a line; every other failure prints its reason.
    if (!stamp.error().directory) skipped(path, stamp.error().reason);
    return false;
  }
  return readable_or_skipped(path);
}

bool readable_or_skipped(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling terminal; the descriptor is closed at once, because only whether the open
  // succeeds matters.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  skipped_unreadable(path, std::error_code(errno, std::generic_category()));
  return false;
}

void skipped_unreadable(const std::filesystem::path& path, const std::error_code& error) {
  skipped(path, cannot_read(error));
}

void listing_ended(const std::filesystem::path& dir, const std::error_code& error) {
  corvane::print_error_line(fmt::format("[TORRENT] Listing of {} ended early: {}", corvane::log_text(dir.native()),
                                        error.message()));
}

}  // namespace torrent
