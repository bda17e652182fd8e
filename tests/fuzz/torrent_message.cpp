// The "/torrent/1.0" message decoder on a peer's bytes: no input may crash it,
// and whatever it accepts must survive writing and reading back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torrent/message_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = torrent::decode_torrent_message(text);
  if (!message) return 0;
  auto again = torrent::decode_torrent_message(torrent::write_torrent_message(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
