#include "p2p/encoding/bounded_debug_text.h"

#include <fmt/format.h>

#include "p2p/encoding/debug_text.h"

namespace p2p {

std::string bounded_debug_quote(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return debug_quote(text);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes so a cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} more bytes)", debug_quote(text.substr(0, cut)), text.size() - cut);
}

std::string bounded_debug_quote(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  return bounded_debug_quote(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_bytes);
}

}  // namespace p2p
