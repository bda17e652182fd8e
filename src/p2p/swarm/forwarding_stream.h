#pragma once

// A stream that passes every operation to the stream it owns; wrappers that
// only add bookkeeping around a stream's life derive from it.

#include <memory>

#include "p2p/io/stream.h"

namespace p2p {

class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return inner_->write_some(buf);
  }
  asio::awaitable<IoResult<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 protected:
  std::unique_ptr<Stream> inner_;
};

}  // namespace p2p
