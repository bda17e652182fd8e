#pragma once

// A stream that holds guards for as long as it lives: the swarm counts open
// streams per connection this way, so a connection with streams in use is
// never closed as idle, and inbound streams stay within their bound.

#include <memory>

#include "p2p/swarm/forwarding_stream.h"

namespace p2p {

class GuardedStream final : public ForwardingStream {
 public:
  GuardedStream(std::unique_ptr<Stream> inner, std::shared_ptr<void> keep_alive, std::shared_ptr<void> slot)
      : ForwardingStream(std::move(inner)), keep_alive_(std::move(keep_alive)), slot_(std::move(slot)) {}
  // The inner stream goes first, so the guards' release sees it gone.
  ~GuardedStream() override { inner_.reset(); }

  // For long-lived protocol streams (ping) that must not hold an otherwise
  // idle connection open.
  void release_keep_alive() { keep_alive_.reset(); }

 private:
  std::shared_ptr<void> keep_alive_;
  std::shared_ptr<void> slot_;
};

}  // namespace p2p
