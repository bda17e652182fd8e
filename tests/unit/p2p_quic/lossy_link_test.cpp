// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// QUIC over a poor link: a relay on loopback loses, duplicates, reorders and
// delays datagrams both ways; handshakes and transfers must still complete,
// byte-exact, through loss recovery.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <fmt/format.h>

#include "p2p/io/stream_io.h"
#include "p2p/quic/address.h"
#include "support/lossy_relay.h"
#include "support/run_async.h"
#include "unit/p2p_quic/quic_test_support.h"

namespace {

using namespace std::chrono_literals;
using p2p::Connection;
using quictest::make_node;
using quictest::pattern;
using quictest::within;
using testsupport::LinkFaults;
using testsupport::LossyUdpRelay;
using testsupport::run_async;

// 5 % loss, 1 % duplication, 10 % held back behind later datagrams, and
// 20 ms (± 5 ms) added each way.
constexpr LinkFaults kPoorLink{0.05, 0.01, 0.10, 20ms, 5ms, 42};


// Reads one stream to its end, answers one byte (1 when the bytes are the
// expected ones) and closes.
asio::awaitable<void> check_one_stream(p2p::QuicTransport& t, std::shared_ptr<const std::vector<std::uint8_t>> want) {
  auto conn = co_await t.accept();
  if (!conn) co_return;
  auto stream = co_await (*conn)->accept_stream();
  if (!stream) co_return;
  auto got = co_await p2p::read_to_end(**stream, 1 << 30);
  const std::uint8_t verdict = got && *got == *want ? 1 : 0;
  co_await p2p::write_all(**stream, {&verdict, 1});
  co_await (*stream)->close_write();
  // Keeps the stream until the other side has read the verdict.
  std::array<std::uint8_t, 1> rest{};
  co_await (*stream)->read_some(rest);
}

struct Transfer {
  bool intact = false;
  double seconds = 0;
};

// Sends `payload` to a node that checks it, either directly or through a
// relay with `faults`; reports the verdict and the time from dial to verdict.
Transfer send_checked(std::size_t size, std::optional<LinkFaults> faults) {
  return run_async([&](auto ex) -> asio::awaitable<Transfer> {
    auto a = make_node(ex);
    auto b = make_node(ex);
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(pattern(size, 7));
    asio::co_spawn(ex, check_one_stream(*b.transport, payload), asio::detached);
    std::optional<LossyUdpRelay> relay;
    auto target = b.address;
    if (faults) {
      relay.emplace(*p2p::quic_endpoint(b.address), *faults);
      target = *p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", relay->port()));
    }
    Transfer result;
    const auto start = std::chrono::steady_clock::now();
    auto conn = co_await within(30s, a.transport->dial(target, b.key.peer_id()));
    EXPECT_TRUE(conn && *conn) << "handshake";
    if (conn && *conn) {
      auto opened = co_await (**conn)->open_stream();
      EXPECT_TRUE(opened);
      if (opened) {
        std::shared_ptr<p2p::Stream> stream = std::move(*opened);
        auto sent = co_await within(300s, [](std::shared_ptr<p2p::Stream> s,
                                             std::shared_ptr<const std::vector<std::uint8_t>> bytes)
                                              -> asio::awaitable<p2p::IoResult<std::vector<std::uint8_t>>> {
          auto w = co_await p2p::write_all(*s, *bytes);
          if (!w) co_return std::unexpected(w.error());
          auto c = co_await s->close_write();
          if (!c) co_return std::unexpected(c.error());
          co_return co_await p2p::read_to_end(*s, 16);
        }(stream, payload));
        EXPECT_TRUE(sent && *sent) << "transfer";
        result.intact = sent && *sent && **sent == std::vector<std::uint8_t>{1};
      }
      (**conn)->close();
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (relay) {
      const auto c = relay->counts();
      std::printf("relay: %llu forwarded, %llu dropped, %llu duplicated, %llu reordered\n",
                  static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.dropped),
                  static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered));
    }
    a.transport->close();
    b.transport->close();
    co_return result;
  });
}

TEST(QuicLossyLink, HandshakesCompleteEveryTime) {
  // Each handshake's first flights cross the poor link afresh; with 5 % loss
  // some of them need retransmissions, none may fail.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    LinkFaults faults = kPoorLink;
    faults.seed = seed;
    auto t = send_checked(1000, faults);
    EXPECT_TRUE(t.intact) << "seed " << seed;
  }
}

TEST(QuicLossyLink, LargeTransferArrivesByteExact) {
  constexpr std::size_t kSize = 64 << 20;
  const auto clean = send_checked(kSize, std::nullopt);
  const auto poor = send_checked(kSize, kPoorLink);
  EXPECT_TRUE(clean.intact);
  EXPECT_TRUE(poor.intact);
  std::printf("64 MiB: clean %.1f MiB/s, poor link %.1f MiB/s\n", 64 / clean.seconds, 64 / poor.seconds);
}

}  // namespace
