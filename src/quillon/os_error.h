#pragma once

// The debug form in which a start-up error of the operating system is shown:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }.

#include <string>
#include <system_error>

namespace quillon {

std::string os_error_debug_text(const std::error_code& error);

}  // namespace quillon
