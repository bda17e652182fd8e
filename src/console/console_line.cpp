/*
 * Builds the line and its newline in one buffer so that a single fwrite sends both, then flushes
 * the stream.
 */
#include "console/console_line.h"

#include <string>

namespace corvane {

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace corvane
