// The text of a request message is peer input: parsing it as a command and
// validating it must never crash, and a command read must write back to text
// that reads as the same command.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messages/command_protocol.h"
#include "messages/command_validation.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = corvane::parse_command(text);
  if (!read) return 0;
  const auto again = corvane::parse_command(corvane::json::write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(read->timestamp % 4'000'000'000));
  if (auto r = corvane::validate_command(*read, now); !r) (void)corvane::display_text(r.error());
  (void)corvane::validate_execute_task(*read, now);
  (void)corvane::validate_load_shard(*read, now);
  return 0;
}
