#pragma once

// A UDP relay on loopback between one client and one server, on its own
// thread. It can deliver the client's first two datagrams in swapped order
// (a first flight reordered by the network) and tells which QUIC packet types
// the server sent back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

class ReorderingRelay {
 public:
  // Forwards to 127.0.0.1:`server_port`.
  ReorderingRelay(std::uint16_t server_port, bool swap_first_two)
      : swap_(swap_first_two), client_side_(bound_socket()), server_side_(bound_socket()) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~ReorderingRelay() {
    stop_ = true;
    thread_.join();
    ::close(client_side_);
    ::close(server_side_);
  }
  ReorderingRelay(const ReorderingRelay&) = delete;
  ReorderingRelay& operator=(const ReorderingRelay&) = delete;

  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(client_side_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // True once the server sent a Retry packet (QUIC v1 long header, type 3).
  bool server_sent_retry() const { return retry_seen_.load(); }
  // True once two client datagrams were delivered in swapped order.
  bool swapped() const { return swapped_.load(); }

 private:
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

  void to_server(const std::vector<std::uint8_t>& d) {
    ::sendto(server_side_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }

  void run() {
    std::array<std::uint8_t, 65536> buf{};
    std::optional<std::vector<std::uint8_t>> held;
    std::size_t from_client = 0;
    while (!stop_) {
      pollfd fds[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client_;
        const auto n = ::recvfrom(client_side_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        if (n > 0) {
          has_client_ = true;
          std::vector<std::uint8_t> d(buf.data(), buf.data() + n);
          ++from_client;
          if (swap_ && from_client == 1) {
            held = std::move(d);
          } else {
            to_server(d);
            if (held) {
              to_server(*held);
              held.reset();
              swapped_ = true;
            }
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const auto n = ::recv(server_side_, buf.data(), buf.size(), 0);
        if (n > 0 && has_client_) {
          if ((buf[0] & 0xf0) == 0xf0) retry_seen_ = true;
          ::sendto(client_side_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_),
                   sizeof client_);
        }
      }
    }
  }

  bool swap_;
  int client_side_;
  int server_side_;
  sockaddr_in server_{};
  sockaddr_in client_{};
  bool has_client_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> retry_seen_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

}  // namespace testsupport
