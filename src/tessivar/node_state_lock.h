#pragma once

// The shard node's state as the program shares it: one ShardNodeState behind
// one asynchronous readers-writer lock, reference-counted so that the event
// loop and the tasks it starts can all hold it.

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
