#pragma once

// The shard node's inference runs: one at a time, with the tasks that wait
// for their turn held in arrival order. The queue belongs to the event loop,
// which alone calls it: a run happens on a thread of its own while the loop
// goes on serving everything else, and its end wakes the loop, which then
// answers it (InferenceQueue::finish) and starts the next one.
//
// The waiting tasks are bounded in number and in the bytes of their
// requests; a task that finds the queue full is answered at once with an
// error. A waiting task whose requester has stopped waiting (the exchange's
// time-out) is not run: it is dropped with a line when its turn comes, or
// earlier, once its exchange has ended or when a new task arrives.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "tessivar/command_intake.h"

namespace tessivar {

// A run lasts seconds to minutes and a requester waits 10 s for its answer:
// more waiting tasks than this could not be served in time anyway.
inline constexpr std::size_t kMaxWaitingInferences = 8;
// Two of the largest requests a peer may send.
inline constexpr std::size_t kMaxWaitingInferenceBytes = 16 * 1024 * 1024;

struct InferenceQueueLimits {
  std::size_t max_waiting = kMaxWaitingInferences;
  std::size_t max_waiting_bytes = kMaxWaitingInferenceBytes;
};

class InferenceQueue {
 public:
  explicit InferenceQueue(InferenceQueueLimits limits = {});
  InferenceQueue(const InferenceQueue&) = delete;
  InferenceQueue& operator=(const InferenceQueue&) = delete;

  // Called, on the run's thread, when a run has ended; it must make the loop
  // look at finished() again.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Takes an accepted inference task: starts it when nothing runs, else
  // queues it or, when the queue is full, answers it with an error.
  asio::awaitable<void> submit(const CommandContext& context, InferenceCommand command);

  // A run has ended and waits for finish().
  bool finished() const;

  // Answers the ended run and starts the next waiting task whose requester
  // still waits.
  asio::awaitable<void> finish(const CommandContext& context);

  // Drops, each with its line, the waiting tasks whose requesters have
  // stopped waiting.
  void drop_ended();

  bool running() const { return running_.has_value(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Outcome {
    mutable std::mutex mutex;
    std::optional<InferenceOutcome> value;
  };

  // Starts `command` unless its requester has gone; false when nothing runs
  // afterwards (dropped, or answered at its start).
  asio::awaitable<bool> start(const CommandContext& context, InferenceCommand command);
  asio::awaitable<void> start_next(const CommandContext& context);

  InferenceQueueLimits limits_;
  std::function<void()> wake_;
  std::optional<InferenceCommand> running_;
  std::deque<InferenceCommand> waiting_;
  std::size_t waiting_bytes_ = 0;
  // Filled by the run's thread; a new one for every run.
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tessivar
