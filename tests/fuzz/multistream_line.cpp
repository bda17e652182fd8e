// The multistream-select message decoder, fed as a stream reader feeds it:
// never more than it asks for.

#include <cstdlib>

#include "p2p/multistream/line_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p2p::multistream::LineDecoder decoder;
  std::size_t at = 0;
  while (at < size) {
    const auto want = decoder.wanted();
    if (want == 0) std::abort();
    const auto piece = std::span(data + at, std::min(want, size - at));
    auto progress = decoder.feed(piece);
    if (!progress) break;
    if (progress->consumed == 0 || progress->consumed > piece.size()) std::abort();
    at += progress->consumed;
    if (progress->line) {
      if (progress->line->size() >= p2p::multistream::kMaxLineBytes) std::abort();
      // A decoded line re-encodes to the bytes it came from.
      const auto encoded = p2p::multistream::encode_line(*progress->line);
      if (encoded.size() > at || !std::equal(encoded.begin(), encoded.end(), data + at - encoded.size())) std::abort();
    }
  }
  return 0;
}
