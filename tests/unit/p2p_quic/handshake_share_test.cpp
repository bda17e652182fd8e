// One address's share of the handshakes in progress: a host that answers
// every Retry and never finishes its handshakes holds no more of them than
// its share, and a client from another address still gets through.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <ngtcp2/ngtcp2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/quic/address.h"
#include "p2p/tls/tls_context.h"
#include "quic_test_support.h"
#include "support/raw_quic_client.h"
#include "support/run_async.h"

namespace {

using namespace std::chrono_literals;
using quictest::make_node;
using quictest::within;
using testsupport::run_async;

// Starts QUIC handshakes from one socket and never finishes them: each sends
// its Initial, answers the server's Retry with the token, and then ignores
// what the server sends. Counts the handshakes the server took up (answered
// with its own flight after the Retry).
class HalfOpenClient {
 public:
  HalfOpenClient(asio::any_io_executor ex, const char* ip, asio::ip::udp::endpoint server)
      : socket_(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)),
        server_(server),
        tls_(p2p::quic::TlsContext::create(p2p::Keypair::generate_ed25519())) {}

  bool start() {
    if (!tls_) return false;
    const auto scid = testsupport::random_cid();
    auto a = std::make_unique<Attempt>();
    a->client = testsupport::RawQuicClient::create(**tls_, *path(), scid, 16);
    if (!a->client) return false;
    auto& client = *a->client;
    attempts_.emplace(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), std::move(a));
    return send_next(client);
  }

  // Handles what arrived until `wanted` handshakes were taken up and every
  // Retry answered (or the socket fails).
  asio::awaitable<bool> run_until(std::size_t retries, std::size_t wanted) {
    std::vector<std::uint8_t> buf(65536);
    while (retried_ < retries || answered_ < wanted) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      on_datagram({buf.data(), n});
    }
    co_return true;
  }

  // Takes whatever is already queued on the socket, without waiting.
  void drain() {
    std::vector<std::uint8_t> buf(65536);
    socket_.non_blocking(true);
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      on_datagram({buf.data(), n});
    }
  }

  std::size_t retried() const { return retried_; }
  std::size_t answered() const { return answered_; }

 private:
  struct Attempt {
    std::unique_ptr<testsupport::RawQuicClient> client;
    bool retried = false;
    bool answered = false;
  };

  const ngtcp2_path* path() {
    local_ = socket_.local_endpoint();
    path_ = {{local_.data(), static_cast<socklen_t>(local_.size())},
             {server_.data(), static_cast<socklen_t>(server_.size())},
             nullptr};
    return &path_;
  }

  bool send_next(testsupport::RawQuicClient& client) {
    const auto out = client.next_datagram();
    if (out.empty()) return false;
    asio::error_code ec;
    socket_.send_to(asio::buffer(out), server_, 0, ec);
    return !ec;
  }

  void on_datagram(std::span<const std::uint8_t> data) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), testsupport::kRawCidLength) != 0) return;
    auto it = attempts_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it == attempts_.end()) return;
    auto& a = *it->second;
    if (a.retried) {
      // The server's own flight: it took the handshake up. Never answered.
      if (!a.answered) ++answered_;
      a.answered = true;
      return;
    }
    if (!a.client->read(*path(), data)) return;
    if (send_next(*a.client)) {
      a.retried = true;
      ++retried_;
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint local_;
  ngtcp2_path path_{};
  std::expected<std::unique_ptr<p2p::quic::TlsContext>, std::string> tls_;
  std::map<std::string, std::unique_ptr<Attempt>> attempts_;
  std::size_t retried_ = 0;
  std::size_t answered_ = 0;
};

TEST(QuicHandshakeShare, OneAddressAnsweringEveryRetryHoldsOnlyItsShare) {
  quictest::LogCapture server_log;
  run_async([&](auto ex) -> asio::awaitable<void> {
    constexpr std::size_t kShare = 8;
    constexpr std::size_t kAttempts = 3 * kShare;
    p2p::QuicConfig cfg;
    // Every client proves its address first, as a node under attack asks.
    cfg.unvalidated_handshakes = 0;
    cfg.handshakes_per_address = kShare;
    // The attacker's handshakes stay in progress for the whole test.
    cfg.handshake_timeout = 120s;
    cfg.log = server_log.sink();
    auto server = make_node(ex, cfg);
    const auto server_udp = *p2p::quic_endpoint(server.address);

    HalfOpenClient attacker(ex, "127.0.0.1", server_udp);
    for (std::size_t i = 0; i < kAttempts; ++i) CO_ASSERT(attacker.start());
    // Every Retry answered with its token, and the server took up its share.
    auto took_up = co_await within(60s, attacker.run_until(kAttempts, kShare));
    CO_ASSERT(took_up && *took_up);
    EXPECT_EQ(attacker.retried(), kAttempts);

    // A client of another address: its handshake completes, through a Retry
    // of its own.
    p2p::QuicConfig ccfg;
    ccfg.log = [](const std::string&) {};
    auto key = p2p::Keypair::generate_ed25519();
    auto client = p2p::make_quic_transport(ex, key, ccfg);
    CO_ASSERT(client->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.2/udp/0/quic-v1")));
    auto conn = co_await within(60s, client->dial(server.address, server.key.peer_id()));
    CO_ASSERT(conn);
    if (!*conn) ADD_FAILURE() << (*conn).error().message;
    CO_ASSERT(*conn);
    auto s = co_await (**conn)->open_stream();
    EXPECT_TRUE(s);

    // The server read the attacker's Initials before the client's, and
    // answered those it took up at once: their answers are all queued by now.
    attacker.drain();
    EXPECT_EQ(attacker.answered(), kShare);
    EXPECT_TRUE(server_log.contains("[QUIC] refused 127.0.0.1:")) << server_log.all();
    EXPECT_TRUE(server_log.contains(": limit of 8 handshakes in progress per address reached")) << server_log.all();
    client->close();
    server.transport->close();
  });
}

}  // namespace
