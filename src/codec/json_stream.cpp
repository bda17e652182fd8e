/*
 * Takes the text by value, so it lives in the coroutine frame while write_all sends its bytes.
 */
#include "codec/json_stream.h"

namespace corvane {

asio::awaitable<p2p::IoResult<void>> write_json_body(p2p::Stream& stream, std::string text) {
  co_return co_await p2p::write_all(
      stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace corvane
