/*
 * Returns the node's release as a fixed string literal.
 */
#include "base/version.h"

namespace corvane {

std::string_view version() { return "0.1.0"; }

}  // namespace corvane
