#pragma once

// Batched UDP I/O on a non-blocking socket: many datagrams per system call
// (recvmmsg/sendmmsg), so one wake-up of the endpoint moves a whole burst.
//
// Where the kernel offers them, runs of equal-sized datagrams to one
// destination leave as a single segmentation-offload send (UDP_SEGMENT), and
// the receiving side takes coalesced runs in one piece (UDP_GRO). On loopback
// a run then crosses the stack as one buffer instead of dozens.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace p2p::quic {

// Largest QUIC packet we advertise we accept; longer datagrams arrive
// truncated and are dropped.
inline constexpr std::size_t kRxDatagramCapacity = 2048;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kBatchSize = 64;
// One coalesced receive never exceeds a UDP datagram's maximum length.
inline constexpr std::size_t kRxCoalescedCapacity = 65535;
// Datagrams per segmentation-offload send: the kernel's segment limit is 64,
// and the run must fit one UDP datagram's maximum length.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

// Turns on receive coalescing for the socket; false when the kernel refuses.
bool enable_receive_coalescing(int fd);
// Whether the kernel accepts segmentation-offload sends on the socket.
bool segmentation_offload_available(int fd);

struct ReceivedDatagrams {
  // One datagram, or a coalesced run of datagrams of `segment_size` bytes
  // each (the last may be shorter).
  std::span<const std::uint8_t> data;
  std::size_t segment_size;
  const sockaddr* from;
  socklen_t from_len;

  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t off = 0; off < data.size(); off += segment_size) {
      f(data.subspan(off, std::min(segment_size, data.size() - off)));
    }
  }
};

class RecvBatch {
 public:
  // `coalescing`: the socket has UDP_GRO on, so one message can hold a run.
  explicit RecvBatch(bool coalescing);
  // Receives up to kBatchSize messages without blocking. Returns the count
  // (0 when nothing is queued) or -errno.
  int receive(int fd);
  ReceivedDatagrams operator[](std::size_t i) const;

 private:
  std::size_t capacity_;
  // Left uninitialised: pages become resident only once a datagram lands.
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::vector<std::uint64_t> controls_;
};

// Outgoing packets, written by ngtcp2 straight into fixed slots and sent in one
// go. The slots are reused only after they were handed to the kernel.
class SendBatch {
 public:
  // `segmentation`: try segmentation-offload sends; dropped for good at the
  // first one the kernel refuses.
  explicit SendBatch(bool segmentation);

  bool full() const { return count_ == kBatchSize; }
  bool empty() const { return count_ == 0; }
  bool segmentation() const { return segmentation_; }
  // The slot the next packet is written into; valid while !full().
  std::span<std::uint8_t> slot() { return {storage_.get() + count_ * kMaxUdpPayload, kMaxUdpPayload}; }
  void commit(std::size_t len, const sockaddr* to, socklen_t to_len);

  // Sends what is queued. Returns 0 when everything went out, -EAGAIN when the
  // socket buffer is full (unsent packets stay queued, in order), or another
  // -errno (the batch is dropped: QUIC recovers lost packets).
  int flush(int fd);

 private:
  // Groups packets [first, count_) into messages; returns how many.
  std::size_t build_messages(std::size_t first);
  // Drops the first `sent` packets, moving the rest to the front.
  void keep_unsent(std::size_t sent);

  bool segmentation_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<socklen_t> addr_lens_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  // Packets in each message, in order.
  std::vector<std::size_t> msg_packets_;
  std::vector<std::uint64_t> controls_;
  std::size_t count_ = 0;
};

}  // namespace p2p::quic
