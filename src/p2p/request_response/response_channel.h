#pragma once

// The reply channel of one inbound request: a move-only handle on the waiting
// exchange. Answering hands the response to the stream, which writes it;
// answering after the exchange ended (time-out, reset, connection gone) gives
// the response back. Dropping the channel unanswered ends the exchange with
// no answer: the stream is reset.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace p2p {

template <class Response>
class ResponseChannel {
 public:
  // Shared between the channel and the exchange that waits on it.
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : signal(std::move(ex), 1) {}

    // Ends the exchange's wait; false when it had already ended.
    bool settle(std::optional<Response>& answer) {
      {
        std::lock_guard lock(mutex);
        if (!open) return false;
        open = false;
        if (answer) response = std::move(answer);
      }
      signal.try_send(asio::error_code{}, 0);
      return true;
    }

    // Called by the exchange when it stops waiting; returns the answer, if any.
    std::optional<Response> close() {
      std::lock_guard lock(mutex);
      open = false;
      return std::exchange(response, std::nullopt);
    }

    std::mutex mutex;
    bool open = true;
    std::optional<Response> response;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> signal;
  };

  explicit ResponseChannel(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel() { drop(); }

  // False once the exchange has ended (or the channel was used).
  bool is_open() const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->mutex);
    return slot_->open;
  }

  // Hands the response over; gives it back when the exchange has ended.
  std::expected<void, Response> send(Response response) {
    if (!slot_) return std::unexpected(std::move(response));
    std::optional<Response> answer(std::move(response));
    auto slot = std::move(slot_);
    if (!slot->settle(answer)) return std::unexpected(std::move(*answer));
    return {};
  }

 private:
  void drop() {
    if (!slot_) return;
    std::optional<Response> none;
    slot_->settle(none);
    slot_.reset();
  }

  std::shared_ptr<Slot> slot_;
};

}  // namespace p2p
