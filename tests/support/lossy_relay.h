#pragma once

// A UDP relay on loopback that behaves like a poor network: it drops,
// duplicates, reorders and delays datagrams at set rates, in both directions,
// and can deliver the client's first two datagrams in swapped order (a first
// flight reordered by the network). It tells whether the server sent a QUIC
// Retry packet.
// Tests dial the relay's port instead of the listener's; every client address
// the relay sees gets an upstream socket of its own towards the target, so the
// target sees one peer per client, as behind a NAT.
//
// The relay runs on a thread of its own, so the nodes under test see a link
// that keeps its timing whatever their own executors do.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace testsupport {

struct LinkFaults {
  double loss = 0.0;       // share of datagrams dropped
  double duplicate = 0.0;  // share of datagrams sent twice
  double reorder = 0.0;    // share of datagrams held back behind later ones
  std::chrono::milliseconds delay{0};   // added to every datagram
  std::chrono::milliseconds jitter{0};  // +/- around the delay
  std::uint64_t seed = 1;
  bool swap_first_two = false;  // the first datagram towards the target waits for the second
};

class LossyUdpRelay {
 public:
  struct Counts {
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
  };

  LossyUdpRelay(asio::ip::udp::endpoint target, LinkFaults faults)
      : target_(target),
        faults_(faults),
        random_(faults.seed),
        front_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        timer_(io_) {
    tune(front_);
    receive_front();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LossyUdpRelay() {
    asio::post(io_, [this] {
      stopping_ = true;
      front_.close();
      for (auto& [client, up] : upstreams_) up->socket.close();
      timer_.cancel();
    });
    thread_.join();
  }

  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  std::uint16_t port() const { return front_.local_endpoint().port(); }

  // True once the target sent a Retry packet (QUIC v1 long header, type 3).
  bool server_sent_retry() const { return retry_seen_.load(); }
  // True once the first two datagrams towards the target went in swapped order.
  bool swapped() const { return swapped_.load(); }

  Counts counts() const {
    return {forwarded_.load(), dropped_.load(), duplicated_.load(), reordered_.load()};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxDatagram = 65536;
  // Datagrams waiting for their time; past this the relay drops, as a full
  // router queue would.
  static constexpr std::size_t kMaxQueued = 200'000;

  struct Upstream {
    explicit Upstream(asio::io_context& io)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio::ip::udp::socket socket;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
  };

  struct Pending {
    asio::ip::udp::socket* via;
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
  };

  static void tune(asio::ip::udp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(8 << 20), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(8 << 20), ignored);
  }

  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buffer_), front_sender_, [this](asio::error_code ec, std::size_t n) {
      if (stopping_) return;
      if (!ec) {
        auto& up = upstream_for(front_sender_);
        std::vector<std::uint8_t> bytes(front_buffer_.begin(), front_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        if (faults_.swap_first_two && ++from_front_ <= 2) {
          if (from_front_ == 1) {
            first_held_ = std::move(bytes);
          } else {
            pass(&up.socket, target_, std::move(bytes));
            pass(&up.socket, target_, std::move(first_held_));
            swapped_ = true;
          }
        } else {
          pass(&up.socket, target_, std::move(bytes));
        }
      }
      receive_front();
    });
  }

  Upstream& upstream_for(const asio::ip::udp::endpoint& client) {
    auto it = upstreams_.find(client);
    if (it != upstreams_.end()) return *it->second;
    auto up = std::make_unique<Upstream>(io_);
    tune(up->socket);
    auto& ref = *up;
    upstreams_.emplace(client, std::move(up));
    receive_upstream(ref, client);
    return ref;
  }

  void receive_upstream(Upstream& up, asio::ip::udp::endpoint client) {
    up.socket.async_receive(asio::buffer(up.buffer), [this, &up, client](asio::error_code ec, std::size_t n) {
      if (stopping_) return;
      if (!ec) {
        if (n > 0 && (up.buffer[0] & 0xf0) == 0xf0) retry_seen_ = true;
        pass(&front_, client, {up.buffer.begin(), up.buffer.begin() + static_cast<std::ptrdiff_t>(n)});
      }
      receive_upstream(up, client);
    });
  }

  double roll() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

  // Decides the fate of one datagram and queues its copies.
  void pass(asio::ip::udp::socket* via, const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> bytes) {
    if (roll() < faults_.loss || queue_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    auto due = Clock::now() + faults_.delay;
    if (faults_.jitter.count() > 0) {
      const auto j = faults_.jitter.count();
      due += std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(-j, j)(random_));
    }
    if (roll() < faults_.reorder) {
      // Held back long enough for datagrams sent after it to overtake it.
      due += std::max(faults_.jitter * 2, std::chrono::milliseconds(5));
      ++reordered_;
    }
    if (roll() < faults_.duplicate) {
      ++duplicated_;
      queue_.emplace(due + std::chrono::milliseconds(1), Pending{via, to, bytes});
    }
    queue_.emplace(due, Pending{via, to, std::move(bytes)});
    arm();
  }

  // One wait at a time, for the earliest datagram; an earlier arrival
  // re-arms it, and the superseded wait's handler sees a newer generation.
  void arm() {
    if (queue_.empty()) return;
    const auto next = queue_.begin()->first;
    if (armed_ && armed_for_ <= next) return;
    armed_ = true;
    armed_for_ = next;
    const auto generation = ++generation_;
    timer_.expires_at(next);
    timer_.async_wait([this, generation](asio::error_code) {
      if (stopping_ || generation != generation_) return;
      armed_ = false;
      flush();
      arm();
    });
  }

  void flush() {
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      auto node = queue_.extract(queue_.begin());
      auto& p = node.mapped();
      asio::error_code ignored;
      p.via->send_to(asio::buffer(p.bytes), p.to, 0, ignored);
      ++forwarded_;
    }
  }

  asio::io_context io_;
  asio::ip::udp::endpoint target_;
  LinkFaults faults_;
  std::mt19937_64 random_;
  asio::ip::udp::socket front_;
  std::vector<std::uint8_t> front_buffer_ = std::vector<std::uint8_t>(kMaxDatagram);
  asio::ip::udp::endpoint front_sender_;
  std::map<asio::ip::udp::endpoint, std::unique_ptr<Upstream>> upstreams_;
  std::multimap<Clock::time_point, Pending> queue_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::uint64_t generation_ = 0;
  Clock::time_point armed_for_{};
  bool stopping_ = false;
  std::uint64_t from_front_ = 0;
  std::vector<std::uint8_t> first_held_;
  std::atomic<bool> retry_seen_{false}, swapped_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
  std::thread thread_;
};

}  // namespace testsupport
