#pragma once

// The user's handle on one QUIC stream. Every operation runs on the
// endpoint's strand; the caller's coroutine stays on its own executor.

#include <memory>

#include "p2p/io/stream.h"

namespace p2p::quic {

class QuicConnection;
class StreamState;

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> close_write() override;
  void reset() override;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace p2p::quic
