#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "quic_test_support.h"
#include "node/quic_transport.h"
#include "support/run_async.h"

namespace {

using corvane::TransportError;

TEST(TransportError, DisplayTexts) {
  struct Case {
    TransportError error;
    std::string_view text;
  };
  const Case cases[] = {
      {{TransportError::Kind::QuicConfig, "bad certificate"}, "QUIC config error: bad certificate"},
      {{TransportError::Kind::TcpConfig, "no port"}, "TCP config error: no port"},
      {{TransportError::Kind::NoiseConfig, ""}, "Noise config error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::display(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CreateQuicTransport, TwoNodesSeeEachOthersPeerIds) {
  testsupport::run_async([](auto ex) -> asio::awaitable<void> {
    const auto ka = p2p::Keypair::generate_ed25519();
    const auto kb = p2p::Keypair::generate_ed25519();
    auto a = corvane::create_quic_transport(ex, ka);
    auto b = corvane::create_quic_transport(ex, kb);
    CO_ASSERT(a && b);
    auto addrs = (*b)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    CO_ASSERT(addrs && !addrs->empty());
    auto accepted = asio::co_spawn(ex, (*b)->accept(), asio::use_awaitable);
    auto out = co_await (*a)->dial(addrs->front(), std::nullopt);
    CO_ASSERT(out);
    auto in = co_await std::move(accepted);
    CO_ASSERT(in);
    EXPECT_EQ((*out)->remote_peer(), p2p::PeerId::from_public_key(kb.public_key()));
    EXPECT_EQ((*in)->remote_peer(), p2p::PeerId::from_public_key(ka.public_key()));
    (*a)->close();
    (*b)->close();
  });
}

}  // namespace
