#pragma once

// The debug form of a text: between double quotation marks, with quotation
// marks, reverse solidi and characters that do not print escaped ("\n", "\t",
// "\r", "\0", "\\", "\"", others as "\u{1b}"). Used where a record or an error
// is shown with its texts quoted, so that peer-supplied text cannot break the
// line it is printed on. A long text is cut: at most `max_bytes` of escaped
// text between the quotes, then the original length, as in
// "abc"… (8388608 bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kDebugQuotedMaxBytes = 1024;

// Bytes that are not valid UTF-8 are shown as U+FFFD.
std::string debug_quoted(std::string_view text, std::size_t max_bytes = kDebugQuotedMaxBytes);

}  // namespace corvane
