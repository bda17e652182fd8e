// Batched UDP sends and receives over real loopback sockets: every datagram
// arrives whole, in order and at its own destination, whether runs leave as
// segmentation-offload sends or one by one, and whether the receiver takes
// coalesced runs or single datagrams.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/quic/udp_batch.h"

namespace {

using p2p::quic::RecvBatch;
using p2p::quic::SendBatch;
using Datagram = std::vector<std::uint8_t>;

// Wraps a nonblocking UDP socket bound to loopback; the zeroed port lets the kernel pick one,
// which getsockname then records in addr_. Copying is deleted so each descriptor is closed exactly
// once.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Every case is flushed in full before anything is read, so the datagrams must wait in the
    // receive buffer; this asks for 4 MiB, far over the largest case (64 × 1452 = 92,928 bytes).
    const int buf = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    socklen_t len = sizeof(addr_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t addr_len() const { return sizeof(addr_); }

 private:
  int fd_;
  sockaddr_in addr_{};
};

// Datagram `index` of a case: its length and a fill that tells it apart.
Datagram datagram(std::size_t index, std::size_t len) {
  Datagram d(len);
  // Byte i of datagram `index` is (index × 31 + i) mod 256, so datagram 2 starts 62, 63, 64; a
  // datagram that is swapped, cut or merged with another no longer compares equal.
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
  return d;
}

// Receives until `expected` datagrams arrived or a generous deadline passed.
std::vector<Datagram> receive_all(const UdpSocket& sock, RecvBatch& rx, std::size_t expected) {
  std::vector<Datagram> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock.fd(), POLLIN, 0};
    ::poll(&p, 1, 200);
    // n counts entries, not datagrams: with coalescing one entry can hold a run, which for_each
    // splits back into its datagrams.
    const int n = rx.receive(sock.fd());
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      rx[static_cast<std::size_t>(i)].for_each(
          [&](std::span<const std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    }
  }
  return got;
}

struct Case {
  std::string name;
  std::vector<std::size_t> sizes;
  // Destination of each datagram: receiver 0 or 1 (all 0 when empty).
  std::vector<int> to;
};

// The sizes are chosen to start, end and break runs of equal length, so the sender's grouping is
// tested at each kind of boundary.
const std::vector<Case> kCases = {
    {"one datagram", {1200}, {}},
    {"equal run", std::vector<std::size_t>(20, 1200), {}},
    {"shorter datagram ends a run", {1200, 1200, 300, 1200, 1200, 1200}, {}},
    {"longer datagram starts a run", {300, 1200, 1200, 1452, 1452}, {}},
    {"full batch beyond the byte limit of one send", std::vector<std::size_t>(64, 1452), {}},
    {"tiny datagrams", std::vector<std::size_t>(40, 1), {}},
    {"alternating destinations", std::vector<std::size_t>(12, 1000), {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
    {"destination changes mid run", std::vector<std::size_t>(10, 1000), {0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
};

struct Mode {
  bool segmentation;
  bool coalescing;
};

class UdpBatchTest : public ::testing::TestWithParam<Mode> {};

TEST_P(UdpBatchTest, EveryDatagramArrivesWholeInOrderAtItsDestination) {
  const auto mode = GetParam();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UdpSocket sender;
    UdpSocket receivers[2];
    // Coalescing is used only when the mode asks for it and the socket accepts it, so a kernel
    // without it still runs the case in single mode.
    RecvBatch rx[2] = {RecvBatch(mode.coalescing && p2p::quic::enable_receive_coalescing(receivers[0].fd())),
                       RecvBatch(mode.coalescing && p2p::quic::enable_receive_coalescing(receivers[1].fd()))};
    SendBatch tx(mode.segmentation && p2p::quic::segmentation_offload_available(sender.fd()));
    std::vector<Datagram> expected[2];
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // An empty `to` sends every datagram to receiver 0.
      const int dest = c.to.empty() ? 0 : c.to[i];
      auto d = datagram(i, c.sizes[i]);
      // Each case is sent in one flush, so the batch must take every datagram of the case without
      // filling up.
      ASSERT_FALSE(tx.full());
      std::memcpy(tx.slot().data(), d.data(), d.size());
      // Commit order is send order; expected keeps the same order per receiver, which is what the
      // comparison below checks.
      tx.commit(d.size(), receivers[dest].addr(), receivers[dest].addr_len());
      expected[dest].push_back(std::move(d));
    }
    // A flush returning 0 is required to have sent everything, leaving the batch empty.
    ASSERT_EQ(tx.flush(sender.fd()), 0);
    EXPECT_TRUE(tx.empty());
    for (int r = 0; r < 2; ++r) {
      const auto got = receive_all(receivers[r], rx[r], expected[r].size());
      ASSERT_EQ(got.size(), expected[r].size()) << "receiver " << r;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[r][i]) << "datagram " << i;
    }
  }
}

// The name generator turns each Mode into a readable suffix such as SegmentedCoalesced.
INSTANTIATE_TEST_SUITE_P(Modes, UdpBatchTest,
                         ::testing::Values(Mode{true, true}, Mode{true, false}, Mode{false, true},
                                           Mode{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.segmentation ? "Segmented" : "OneByOne") +
                                  (info.param.coalescing ? "Coalesced" : "Single");
                         });

// A socket that sends without UDP checksums cannot use segmentation offload:
// the kernel refuses such sends, and the batch must still deliver everything,
// one datagram at a time from then on.
TEST(UdpBatch, RefusedSegmentationFallsBackWithoutLosingDatagrams) {
  UdpSocket sender;
  UdpSocket receiver;
  if (!p2p::quic::segmentation_offload_available(sender.fd())) GTEST_SKIP() << "no UDP segmentation offload";
  const int on = 1;
  // SO_NO_CHECK turns off UDP checksums on the sender, which makes segmented sends from it get
  // refused.
  ASSERT_EQ(::setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  SendBatch tx(true);
  RecvBatch rx(false);
  std::vector<Datagram> expected;
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 10; ++i) {
      // The tenth datagram of each round is shorter, ending the run of 1200-byte datagrams.
      auto d = datagram(round * 10 + i, i == 9 ? 700 : 1200);
      std::memcpy(tx.slot().data(), d.data(), d.size());
      tx.commit(d.size(), receiver.addr(), receiver.addr_len());
      expected.push_back(std::move(d));
    }
    EXPECT_EQ(tx.flush(sender.fd()), 0);
    // Checked after both rounds: the first flush turns segmentation off, and the second round
    // shows it stays off while still delivering.
    EXPECT_FALSE(tx.segmentation());
  }
  // All 20 datagrams reach the one receiver in the order they were committed.
  EXPECT_EQ(receive_all(receiver, rx, expected.size()), expected);
}

}  // namespace
