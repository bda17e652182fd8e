// A listener that closes while handshakes are under way lets each of them go
// with the rest of its connections. Its accept queue is closed from the
// moment close() returns, while its endpoints still finish what they are in
// the middle of: a handshake completing then must not be refused as if the
// queue were full.

// GCC 12 pairs Asio's coroutine-frame operator delete with the aligned_alloc
// inside its operator new and warns of a mismatch; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "quic_test_support.h"

namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> dial_once(p2p::QuicTransport& t, p2p::Multiaddr address) {
  auto c = co_await t.dial(std::move(address), std::nullopt);
  co_return c.has_value();
}

asio::awaitable<bool> accept_one(p2p::QuicTransport& t) {
  auto c = co_await t.accept();
  co_return c.has_value();
}

TEST(QuicClose, HandshakesCompletingWhileTheListenerClosesAreNotRefused) {
  // Each round closes the listener once the first of many handshakes is
  // done; the others finish or are cut short at different points.
  constexpr int kRounds = 2;
  constexpr int kDialers = 48;
  for (int round = 0; round < kRounds; ++round) {
    asio::thread_pool pool(2);
    quictest::LogCapture log;
    p2p::QuicConfig config;
    config.log = log.sink();
    auto listener = quictest::make_node(pool.get_executor(), config);
    ASSERT_FALSE(listener.address.empty());
    std::vector<std::unique_ptr<p2p::QuicTransport>> dialers;
    std::vector<std::future<bool>> dials;
    for (int i = 0; i < kDialers; ++i) {
      dialers.push_back(p2p::make_quic_transport(pool.get_executor(), p2p::Keypair::generate_ed25519()));
      dials.push_back(asio::co_spawn(pool, dial_once(*dialers.back(), listener.address), asio::use_future));
    }
    auto first = asio::co_spawn(pool, accept_one(*listener.transport), asio::use_future);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    listener.transport->close();
    // Every dial ends (cut short ones at the handshake time-out), so every
    // handshake the listener had under way has ended too.
    for (auto& d : dials) ASSERT_EQ(d.wait_for(120s), std::future_status::ready);
    EXPECT_FALSE(log.contains("waiting to be accepted")) << "round " << round << ":\n" << log.all();
    EXPECT_FALSE(log.contains("ERR_CALLBACK_FAILURE")) << "round " << round << ":\n" << log.all();
    for (auto& d : dialers) d->close();
    listener.transport.reset();
    pool.stop();
    pool.join();
  }
}

}  // namespace
