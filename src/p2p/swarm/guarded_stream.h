#pragma once

// A stream that holds a guard for as long as it lives: the swarm counts open
// streams per connection this way, so a connection with streams in use is
// never closed as idle.

#include <memory>

#include "p2p/stream.h"

namespace p2p {

class GuardedStream final : public Stream {
 public:
  GuardedStream(std::unique_ptr<Stream> inner, std::shared_ptr<void> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}
  // The inner stream goes first, so the guard's release sees it gone.
  ~GuardedStream() override { inner_.reset(); }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return inner_->write_some(buf);
  }
  asio::awaitable<IoResult<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<void> guard_;
};

}  // namespace p2p
