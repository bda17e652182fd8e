#pragma once

// One console log line, written whole: the text and its newline go out in a
// single stdio write (stdio locks the stream around it), then the stream is
// flushed. Lines printed from several threads therefore never interleave
// within a line, and a line is visible at once even when the output is a
// pipe or a file.

#include <cstdio>
#include <string_view>

namespace corvane {

void write_line(std::FILE* stream, std::string_view line);

inline void print_line(std::string_view line) { write_line(stdout, line); }
inline void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace corvane
