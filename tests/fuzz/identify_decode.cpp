// Identify messages come from any peer; the decoder must refuse garbage
// without crashing, and whatever it accepts must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/identify/identify_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = p2p::decode_identify(std::span(data, size));
  if (!info) return 0;
  auto again = p2p::decode_identify(p2p::encode_identify(*info));
  if (!again || again->public_key != info->public_key || again->listen_addrs != info->listen_addrs ||
      again->protocols != info->protocols || again->agent_version != info->agent_version) {
    __builtin_trap();
  }
  return 0;
}
