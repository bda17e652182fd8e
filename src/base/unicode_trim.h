#pragma once

// Trimming of Unicode white space, and paths shown as text.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Removes characters with the Unicode White_Space property from both ends.
// An ill-formed byte sequence counts as not white space and stops the trim.
std::string_view trim_white_space(std::string_view text);

// A path's native bytes as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvane
