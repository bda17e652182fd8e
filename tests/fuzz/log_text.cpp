// Escaped log text must never hold a byte that can end a line or start a
// terminal control sequence, and must be valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/log_text.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto out = corvane::log_text(in);
  for (const char c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) __builtin_trap();
  }
  if (!corvane::is_valid_utf8(out)) __builtin_trap();
  if (out.find("\xc2\x9b") != std::string::npos || out.find("\xe2\x80\xa8") != std::string::npos) __builtin_trap();
  return 0;
}
