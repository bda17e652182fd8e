// A command response as a client reads it: reading must never crash, and a
// response read must write back to text that reads as the same response.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messages/command_protocol.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = corvane::parse_command_response(text);
  if (!read) return 0;
  const auto again = corvane::parse_command_response(corvane::json::write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  (void)corvane::debug_text(read->status);
  return 0;
}
