#include "p2p/quic/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace p2p::quic {
namespace {

// Control space per message, in 8-byte words (one int or uint16_t option).
constexpr std::size_t kControlWords = 4;
static_assert(CMSG_SPACE(sizeof(int)) <= kControlWords * sizeof(std::uint64_t));

// The kernel refuses segmentation offload with these when the socket, the
// route or the device cannot do it; anything else is about the datagram.
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

bool enable_receive_coalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

bool segmentation_offload_available(int fd) {
  int size = 0;
  socklen_t len = sizeof(size);
  return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &len) == 0;
}

RecvBatch::RecvBatch(bool coalescing)
    : capacity_(coalescing ? kRxCoalescedCapacity : kRxDatagramCapacity),
      storage_(new std::uint8_t[kBatchSize * capacity_]),
      addrs_(kBatchSize),
      iovs_(kBatchSize),
      msgs_(kBatchSize),
      controls_(kBatchSize * kControlWords) {}

int RecvBatch::receive(int fd) {
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    iovs_[i] = {storage_.get() + i * capacity_, capacity_};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = &controls_[i * kControlWords];
    msgs_[i].msg_hdr.msg_controllen = kControlWords * sizeof(std::uint64_t);
  }
  for (;;) {
    int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(kBatchSize), MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

ReceivedDatagrams RecvBatch::operator[](std::size_t i) const {
  const auto& h = msgs_[i].msg_hdr;
  std::size_t len = msgs_[i].msg_len;
  // A truncated datagram is not a QUIC packet we can use.
  if (h.msg_flags & MSG_TRUNC) len = 0;
  std::size_t segment = len;
  for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof(size));
    if (size > 0 && static_cast<std::size_t>(size) < len) segment = static_cast<std::size_t>(size);
  }
  return {{storage_.get() + i * capacity_, len},
          std::max<std::size_t>(segment, 1),
          reinterpret_cast<const sockaddr*>(&addrs_[i]),
          h.msg_namelen};
}

SendBatch::SendBatch(bool segmentation)
    : segmentation_(segmentation),
      storage_(new std::uint8_t[kBatchSize * kMaxUdpPayload]),
      addrs_(kBatchSize),
      addr_lens_(kBatchSize),
      iovs_(kBatchSize),
      msgs_(kBatchSize),
      msg_packets_(kBatchSize),
      controls_(kBatchSize * kControlWords) {}

void SendBatch::commit(std::size_t len, const sockaddr* to, socklen_t to_len) {
  std::memcpy(&addrs_[count_], to, to_len);
  addr_lens_[count_] = to_len;
  iovs_[count_] = {storage_.get() + count_ * kMaxUdpPayload, len};
  ++count_;
}

std::size_t SendBatch::build_messages(std::size_t first) {
  std::size_t m = 0;
  for (std::size_t i = first; i < count_; ++m) {
    // A run: one destination, every datagram as long as the first except
    // possibly the last, which ends it.
    const std::size_t size = iovs_[i].iov_len;
    std::size_t j = i + 1;
    std::size_t bytes = size;
    if (segmentation_) {
      while (j < count_ && j - i < kMaxSegments && bytes + iovs_[j].iov_len <= kMaxSegmentedBytes &&
             addr_lens_[j] == addr_lens_[i] && std::memcmp(&addrs_[j], &addrs_[i], addr_lens_[i]) == 0 &&
             iovs_[j].iov_len <= size) {
        bytes += iovs_[j].iov_len;
        if (iovs_[j++].iov_len < size) break;
      }
    }
    auto& h = msgs_[m].msg_hdr;
    msgs_[m] = {};
    h.msg_name = &addrs_[i];
    h.msg_namelen = addr_lens_[i];
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = j - i;
    if (j - i > 1) {
      h.msg_control = &controls_[m * kControlWords];
      h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      auto* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    }
    msg_packets_[m] = j - i;
    i = j;
  }
  return m;
}

int SendBatch::flush(int fd) {
  std::size_t sent = 0;  // packets handed to the kernel (or dropped)
  int result = 0;
  while (sent < count_) {
    const std::size_t msgs = build_messages(sent);
    const int n = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs), MSG_DONTWAIT);
    if (n > 0) {
      for (int k = 0; k < n; ++k) sent += msg_packets_[static_cast<std::size_t>(k)];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result = -EAGAIN;
      break;
    }
    const int err = n < 0 ? errno : 0;
    if (segmentation_ && msg_packets_[0] > 1 && refuses_segmentation(err)) {
      // The kernel cannot segment for this socket: send datagram by datagram
      // from now on, starting with this run.
      segmentation_ = false;
      continue;
    }
    // A send error on one message (unreachable peer, for instance) must not
    // hold back the others: skip it.
    sent += msg_packets_[0];
    result = -err;
  }
  if (result == -EAGAIN) {
    keep_unsent(sent);
  } else {
    count_ = 0;
  }
  return result;
}

void SendBatch::keep_unsent(std::size_t sent) {
  if (sent == 0) return;
  for (std::size_t i = sent; i < count_; ++i) {
    const std::size_t j = i - sent;
    std::memcpy(storage_.get() + j * kMaxUdpPayload, iovs_[i].iov_base, iovs_[i].iov_len);
    addrs_[j] = addrs_[i];
    addr_lens_[j] = addr_lens_[i];
    iovs_[j] = {storage_.get() + j * kMaxUdpPayload, iovs_[i].iov_len};
  }
  count_ -= sent;
}

}  // namespace p2p::quic
