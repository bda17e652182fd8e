#include "p2p/quic/udp_batch.h"

#include <cerrno>
#include <cstring>

namespace p2p::quic {

RecvBatch::RecvBatch()
    : storage_(kBatchSize * kRxDatagramCapacity), addrs_(kBatchSize), iovs_(kBatchSize), msgs_(kBatchSize) {}

int RecvBatch::receive(int fd) {
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    iovs_[i] = {storage_.data() + i * kRxDatagramCapacity, kRxDatagramCapacity};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(kBatchSize), MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

ReceivedDatagram RecvBatch::operator[](std::size_t i) const {
  const auto& m = msgs_[i];
  std::size_t len = m.msg_len;
  // A truncated datagram is not a QUIC packet we can use.
  if (m.msg_hdr.msg_flags & MSG_TRUNC) len = 0;
  return {{storage_.data() + i * kRxDatagramCapacity, len},
          reinterpret_cast<const sockaddr*>(&addrs_[i]),
          m.msg_hdr.msg_namelen};
}

SendBatch::SendBatch()
    : storage_(kBatchSize * kMaxUdpPayload), addrs_(kBatchSize), iovs_(kBatchSize), msgs_(kBatchSize) {}

void SendBatch::commit(std::size_t len, const sockaddr* to, socklen_t to_len) {
  std::memcpy(&addrs_[count_], to, to_len);
  iovs_[count_] = {storage_.data() + count_ * kMaxUdpPayload, len};
  msgs_[count_] = {};
  msgs_[count_].msg_hdr.msg_name = &addrs_[count_];
  msgs_[count_].msg_hdr.msg_namelen = to_len;
  msgs_[count_].msg_hdr.msg_iov = &iovs_[count_];
  msgs_[count_].msg_hdr.msg_iovlen = 1;
  ++count_;
}

int SendBatch::flush(int fd) {
  std::size_t sent = 0;
  int result = 0;
  while (sent < count_) {
    int n = ::sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(count_ - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result = -EAGAIN;
      break;
    }
    // A send error on one datagram (unreachable peer, for instance) must not
    // hold back the others: skip it.
    ++sent;
    result = n < 0 ? -errno : 0;
  }
  if (result == -EAGAIN && sent > 0) {
    // Keep the unsent packets at the front, in order.
    for (std::size_t i = sent; i < count_; ++i) {
      const std::size_t j = i - sent;
      std::memcpy(storage_.data() + j * kMaxUdpPayload, iovs_[i].iov_base, iovs_[i].iov_len);
      addrs_[j] = addrs_[i];
      iovs_[j] = {storage_.data() + j * kMaxUdpPayload, iovs_[i].iov_len};
      msgs_[j] = msgs_[i];
      msgs_[j].msg_hdr.msg_name = &addrs_[j];
      msgs_[j].msg_hdr.msg_iov = &iovs_[j];
    }
  }
  count_ = result == -EAGAIN ? count_ - sent : 0;
  return result == -EAGAIN ? result : 0;
}

}  // namespace p2p::quic
