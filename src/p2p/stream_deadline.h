#pragma once

// Resets a stream when a deadline passes, unless disarmed first. Protocol
// exchanges use it to bound how long a silent peer can hold a stream open
// without relying on every Stream implementation supporting cancellation.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "p2p/stream.h"

namespace p2p {

class StreamDeadline {
 public:
  // `stream` must stay alive until this object is destroyed or disarmed.
  StreamDeadline(asio::any_io_executor executor, Stream& stream, std::chrono::steady_clock::duration timeout);
  ~StreamDeadline();
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  void disarm();
  // True once the deadline passed and the stream was reset.
  bool expired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace p2p
