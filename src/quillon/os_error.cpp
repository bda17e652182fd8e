/*
 * Formats an operating-system error code as a debug record that holds its number, a kind word and
 * its escaped message. A code is mapped to a kind name by errno value only when it comes from the
 * generic or system category. A code from any other category shows the kind Other.
 */
#include "quillon/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "console/debug_text.h"

namespace quillon {
namespace {

// Maps an errno value to a kind word. EACCES and EPERM share PermissionDenied, and any value not
// listed, such as EBADF, gives Uncategorized.
std::string_view kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOMEM: return "OutOfMemory";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTSUP: return "Unsupported";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string os_error_debug_text(const std::error_code& error) {
  // Only these two categories carry errno values. A code from another category could share a
  // number with an errno value by chance, so it is not looked up.
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  const std::string_view kind = errno_value ? kind_name(error.value()) : std::string_view("Other");
  // Doubled braces print single literal braces in fmt, and debug_quoted wraps the message in
  // quotes and escapes it.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.value(), kind,
                     corvane::debug_quoted(error.message()));
}

}  // namespace quillon
