#pragma once

// Batched UDP I/O on a non-blocking socket: many datagrams per system call
// (recvmmsg/sendmmsg), so one wake-up of the endpoint moves a whole burst.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p::quic {

// Large enough for any QUIC packet we advertise we accept (see
// kMaxUdpPayload); longer datagrams arrive truncated and are dropped.
inline constexpr std::size_t kRxDatagramCapacity = 2048;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kBatchSize = 64;

struct ReceivedDatagram {
  std::span<const std::uint8_t> data;
  const sockaddr* from;
  socklen_t from_len;
};

class RecvBatch {
 public:
  RecvBatch();
  // Receives up to kBatchSize datagrams without blocking. Returns the count
  // (0 when nothing is queued) or -errno.
  int receive(int fd);
  ReceivedDatagram operator[](std::size_t i) const;

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
};

// Outgoing packets, written by ngtcp2 straight into fixed slots and sent in one
// go. The slots are reused only after they were handed to the kernel.
class SendBatch {
 public:
  SendBatch();

  bool full() const { return count_ == kBatchSize; }
  bool empty() const { return count_ == 0; }
  // The slot the next packet is written into; valid while !full().
  std::span<std::uint8_t> slot() { return {storage_.data() + count_ * kMaxUdpPayload, kMaxUdpPayload}; }
  void commit(std::size_t len, const sockaddr* to, socklen_t to_len);

  // Sends what is queued. Returns 0 when everything went out, -EAGAIN when the
  // socket buffer is full (unsent packets stay queued, in order), or another
  // -errno (the batch is dropped: QUIC recovers lost packets).
  int flush(int fd);

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::size_t count_ = 0;
};

}  // namespace p2p::quic
