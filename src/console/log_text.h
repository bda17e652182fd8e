#pragma once

// Text that came from a peer (peer ids, names, command names, request ids,
// DHT keys) goes through `log_text` before it is printed, so a peer cannot
// end a log line early, forge a following line or send terminal escape
// sequences to the operator's console.
//
// What is escaped:
//  - line feed, carriage return and tab as \n, \r and \t;
//  - every other C0 control character and DEL as \xNN (two lowercase hex
//    digits), e.g. ESC as \x1b;
//  - the C1 controls U+0080..U+009F and the Unicode line and paragraph
//    separators U+2028/U+2029 as \u{NNNN} (lowercase hex);
//  - every byte that is not part of well-formed UTF-8 as \xNN.
// Everything else, the backslash included, is kept as it is, so ordinary
// text prints unchanged.
//
// The escaped form is at most `max_bytes` long: a longer one is cut before
// the first character whose escape would not fit and followed by the length
// of the original text, as in "abc… (8388608 bytes)".

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Room for any id, name, path or error a node prints, while the dozen such
// texts that one request may put in the log stay within a few KiB.
inline constexpr std::size_t kLogTextMaxBytes = 512;

// An escape takes at most four bytes for each byte it stands for: a caller
// that has bounded the text already keeps it whole with its length times this.
inline constexpr std::size_t kLogTextMaxExpansion = 4;

std::string log_text(std::string_view text, std::size_t max_bytes = kLogTextMaxBytes);

// A path as the log shows it: its bytes through `log_text`.
std::string log_path(const std::filesystem::path& path);

}  // namespace corvane
