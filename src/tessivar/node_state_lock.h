#pragma once

// The shard node's state as the program shares it: one ShardNodeState behind
// one asynchronous readers-writer lock, reference-counted so that the event
// loop and the handlers it runs can all hold it. Take the write lock to change
// it and the read lock to build records from it; release every guard before
// waiting on anything else.

#include <memory>

#include "tessivar/async_rw_lock.h"
#include "tessivar/shard_node_state.h"

namespace tessivar {

using NodeStateLock = AsyncRwLock<ShardNodeState>;
using SharedNodeState = std::shared_ptr<NodeStateLock>;

inline SharedNodeState share_node_state(ShardNodeState state) {
  return std::make_shared<NodeStateLock>(std::move(state));
}

}  // namespace tessivar
