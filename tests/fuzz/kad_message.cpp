// Kademlia message decoder: any bytes a peer sends must decode or fail cleanly,
// and whatever decodes must encode and decode back to the same message.

#include <cstdint>
#include <cstdlib>

#include "p2p/kad/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = p2p::kad::decode_message({data, size});
  if (!decoded) return 0;
  auto again = p2p::kad::decode_message(p2p::kad::encode_message(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
