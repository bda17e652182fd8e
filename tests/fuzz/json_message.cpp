// A "/json-message/1.0" body comes from any peer: reading must never crash,
// and a message read must write back to text that reads as the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "messages/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = corvane::parse_json_message(body);
  if (!read) return 0;
  const auto again = corvane::parse_json_message(corvane::json::write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  (void)corvane::debug_text(*read);
  return 0;
}
