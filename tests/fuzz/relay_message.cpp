// Circuit relay v2 hop and stop decoders on arbitrary peer bytes.

#include <cstdint>
#include <cstdlib>

#include "p2p/relay/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto hop = p2p::relay::decode_hop({data, size})) {
    auto again = p2p::relay::decode_hop(p2p::relay::encode_hop(*hop));
    if (!again || !(*again == *hop)) std::abort();
  }
  if (auto stop = p2p::relay::decode_stop({data, size})) {
    auto again = p2p::relay::decode_stop(p2p::relay::encode_stop(*stop));
    if (!again || !(*again == *stop)) std::abort();
  }
  return 0;
}
