/*
 * Runs inference tasks one at a time for the event loop. submit starts a task at once when nothing
 * runs; otherwise it queues it within the count and byte limits or refuses it. start hands the
 * task to start_ai_inference, whose callback stores the result in that run's own Outcome under its
 * mutex and then calls the wake function. Once finished() turns true, the loop calls finish: it
 * answers the ended run, then start_next pops waiting tasks until one starts. waiting_bytes_ is
 * the sum of the bytes of the tasks in waiting_ and drops with each pop or erase.
 */
#include "tessivar/inference_queue.h"

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <fmt/format.h>

#include "console/console_line.h"
#include "console/log_text.h"

namespace tessivar {

namespace {

using corvane::log_text;
using corvane::print_error_line;
using corvane::print_line;

// Used only for the log line: 8 MiB of waiting requests prints as "8.00 MB".
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

void print_not_run(const InferenceCommand& command) {
  // A dropped task is both printed on the console and recorded as a failed command for its request
  // and peer.
  print_error_line(fmt::format("[COMMAND] \u231b Request {} from {} not run: its requester stopped waiting before its turn",
                               log_text(command.task.command.request_id), command.peer.to_string()));
  log_command_failed(command.task.command, command.peer, "Requester stopped waiting before its turn");
}

}  // namespace

InferenceQueue::InferenceQueue(InferenceQueueLimits limits) : limits_(limits) {}

asio::awaitable<void> InferenceQueue::submit(const CommandContext& context, InferenceCommand command) {
  // When nothing runs, the task skips the queue. The result of start is ignored because a task
  // that does not start has already been dropped or answered.
  if (!running_) {
    (void)co_await start(context, std::move(command));
    co_return;
  }
  // Dropping dead tasks first frees their slots and bytes, so a requester that has gone cannot
  // cause a live one to be refused.
  drop_ended();
  // Both limits apply. With the defaults, 7 tasks waiting that hold 15 MiB in all still refuse a 2
  // MiB request, since 15 + 2 > 16 MiB, even though the count is below 8.
  const bool full =
      waiting_.size() >= limits_.max_waiting || waiting_bytes_ + command.bytes > limits_.max_waiting_bytes;
  if (full) {
    print_error_line(fmt::format("[COMMAND] \u2717 Inference queue full ({} waiting, {:.2f} MB): request {} refused",
                                 waiting_.size(), static_cast<double>(waiting_bytes_) / kBytesPerMegabyte,
                                 log_text(command.task.command.request_id)));
    refuse_command(context, command.task.command, command.peer,
                   "Node busy: too many inference requests waiting, try again later", "busy error", command.channel);
    co_return;
  }
  waiting_bytes_ += command.bytes;
  waiting_.push_back(std::move(command));
  print_line(fmt::format("[COMMAND] \u23f3 Inference busy: request {} waits for its turn ({} waiting)",
                         log_text(waiting_.back().task.command.request_id), waiting_.size()));
}

// This is false while nothing runs, because outcome_ is null then. It is also false until the
// run's callback has stored its value.
bool InferenceQueue::finished() const {
  if (!outcome_) return false;
  std::lock_guard lock(outcome_->mutex);
  return outcome_->value.has_value();
}

// Call this only after finished() has returned true: outcome_ and its value are dereferenced
// without a check.
asio::awaitable<void> InferenceQueue::finish(const CommandContext& context) {
  InferenceOutcome outcome;
  {
    std::lock_guard lock(outcome_->mutex);
    outcome = std::move(*outcome_->value);
  }
  // outcome_ and running_ are cleared before the awaits so that start, reached through start_next,
  // can install the next run's own state.
  outcome_.reset();
  InferenceCommand command = std::move(*running_);
  running_.reset();
  co_await finish_inference_command(context, command, std::move(outcome));
  co_await start_next(context);
}

asio::awaitable<bool> InferenceQueue::start(const CommandContext& context, InferenceCommand command) {
  if (!command.channel.is_open()) {
    print_not_run(command);
    co_return false;
  }
  auto run = co_await begin_inference_command(context, command);
  // begin_inference_command may answer the task itself and return nothing; nothing runs then, so
  // the result is false.
  if (!run) co_return false;
  // Each run gets a fresh Outcome, and the callback holds its own reference to it. A late callback
  // therefore writes into its own run's object even after finish has reset outcome_. wake_ is
  // copied here, so a later set_wake does not reach a run already started.
  auto outcome = std::make_shared<Outcome>();
  outcome_ = outcome;
  running_.emplace(std::move(command));
  start_ai_inference(std::move(*run), context.inference, context.environment,
                     [outcome, wake = wake_](InferenceOutcome value) {
                       {
                         std::lock_guard lock(outcome->mutex);
                         outcome->value = std::move(value);
                       }
                       // With no wake function set, the result is stored but the loop is not told.
                       if (wake) wake();
                     });
  co_return true;
}

asio::awaitable<void> InferenceQueue::start_next(const CommandContext& context) {
  // A task that fails to start has already been answered or dropped, so the loop moves on to the
  // next one. The loop ends when one task starts or none are left.
  while (!waiting_.empty()) {
    InferenceCommand next = std::move(waiting_.front());
    waiting_.pop_front();
    // The bytes are taken off before start, because the task leaves the queue whatever start
    // decides.
    waiting_bytes_ -= next.bytes;
    const bool started = co_await start(context, std::move(next));
    if (started) co_return;
  }
}

// erase returns the element after the removed one, so the iterator only advances when the element
// is kept.
void InferenceQueue::drop_ended() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->channel.is_open()) {
      ++it;
      continue;
    }
    print_not_run(*it);
    waiting_bytes_ -= it->bytes;
    // Checking the channel here catches requesters that timed out while waiting, before their turn
    // comes.
    it = waiting_.erase(it);
  }
}

}  // namespace tessivar
