// "/metrics/1.0" bodies come from any peer: reading a request or a response
// must never crash, and a response read must write back to the same response.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "messages/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)corvane::parse_metrics_request(body);
  const auto read = corvane::parse_metrics_response(body);
  if (!read) return 0;
  const auto again = corvane::parse_metrics_response(corvane::json::write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
