#pragma once

// A deadline for work on one stream. Stream operations need not support
// cancellation, so on expiry the deadline resets the stream, which fails any
// read or write in flight; expired() then tells a time-out apart from a reset
// by the peer. Disarmed when destroyed or by disarm(); the stream must outlive
// the armed deadline.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "p2p/io/stream.h"

namespace p2p {

class StreamDeadline {
 public:
  StreamDeadline(asio::any_io_executor executor, Stream& stream, std::chrono::steady_clock::duration timeout);
  ~StreamDeadline();
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  void disarm();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p
