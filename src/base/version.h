#pragma once

#include <string_view>

namespace corvane {

// Release of the node software, reported as the identify agent version.
std::string_view version();

}  // namespace corvane
