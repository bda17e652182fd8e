// Address validation with Retry packets, and the log of refused Initials.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <regex>
#include <sstream>

#include "p2p/io/stream_io.h"
#include "p2p/quic/address.h"
#include "p2p/quic/refusal_log.h"
#include "p2p/quic/retry.h"
#include "p2p/quic/transport_shared.h"
#include "quic_test_support.h"
#include "support/reordering_relay.h"
#include "support/run_async.h"

namespace {

using namespace std::chrono_literals;
using p2p::quic::RefusalLog;
using p2p::quic::RetryTokens;
using p2p::quic::TokenError;
using quictest::make_node;
using quictest::within;
using testsupport::run_async;

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

ngtcp2_cid cid(std::uint8_t fill, std::size_t len = 18) {
  ngtcp2_cid c{};
  c.datalen = len;
  std::memset(c.data, fill, len);
  return c;
}

bool same(const ngtcp2_cid& a, const ngtcp2_cid& b) {
  return a.datalen == b.datalen && std::memcmp(a.data, b.data, a.datalen) == 0;
}

constexpr ngtcp2_tstamp kSecond = 1'000'000'000;

TEST(RetryTokens, ValidOnlyForItsAddressIdKeyAndLifetime) {
  const RetryTokens tokens(10s);
  const auto client = v4("127.0.0.1", 40000);
  const auto* client_sa = reinterpret_cast<const sockaddr*>(&client);
  const auto retry_scid = cid(0xaa);
  const auto original = cid(0x11, 8);
  const ngtcp2_tstamp issued = 1000 * kSecond;
  const auto token = tokens.generate(NGTCP2_PROTO_VER_V1, client_sa, sizeof client, retry_scid, original, issued);
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(RetryTokens::is_retry_token(token));

  auto got = tokens.verify(token, NGTCP2_PROTO_VER_V1, client_sa, sizeof client, retry_scid, issued + 9 * kSecond);
  ASSERT_TRUE(got);
  EXPECT_TRUE(same(*got, original));

  const auto other_port = v4("127.0.0.1", 40001);
  const auto other_host = v4("127.0.0.2", 40000);
  auto tampered = token;
  tampered[tampered.size() / 2] ^= 0x01;
  const RetryTokens other_key(10s);
  struct Case {
    const char* name;
    const RetryTokens* verifier;
    std::vector<std::uint8_t> token;
    const sockaddr_in* from;
    ngtcp2_cid dcid;
    ngtcp2_tstamp at;
    TokenError error;
  };
  const Case cases[] = {
      {"expired", &tokens, token, &client, retry_scid, issued + 11 * kSecond, TokenError::Invalid},
      {"another port", &tokens, token, &other_port, retry_scid, issued, TokenError::Invalid},
      {"another host", &tokens, token, &other_host, retry_scid, issued, TokenError::Invalid},
      {"another connection id", &tokens, token, &client, cid(0xab), issued, TokenError::Invalid},
      {"a flipped bit", &tokens, tampered, &client, retry_scid, issued, TokenError::Invalid},
      {"another process's key", &other_key, token, &client, retry_scid, issued, TokenError::Invalid},
      {"cut short", &tokens, {token.begin(), token.begin() + 20}, &client, retry_scid, issued, TokenError::Invalid},
      {"not a Retry token", &tokens, {0x36, 1, 2, 3}, &client, retry_scid, issued, TokenError::Malformed},
      {"empty", &tokens, {}, &client, retry_scid, issued, TokenError::Malformed},
  };
  for (const auto& c : cases) {
    auto r = c.verifier->verify(c.token, NGTCP2_PROTO_VER_V1, reinterpret_cast<const sockaddr*>(c.from),
                                sizeof *c.from, c.dcid, c.at);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RetryTokens, RetryPacketAnswersTheClientAndCarriesAToken) {
  const RetryTokens tokens;
  const auto client = v4("127.0.0.1", 40000);
  ngtcp2_pkt_hd initial{};
  initial.version = NGTCP2_PROTO_VER_V1;
  initial.dcid = cid(0x11, 8);
  initial.scid = cid(0x22, 8);
  const auto retry_scid = cid(0x33);
  const auto packet = tokens.retry_packet(initial, reinterpret_cast<const sockaddr*>(&client), sizeof client,
                                          retry_scid, p2p::quic::now_ns());
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(packet[0] & 0xf0, 0xf0) << "a QUIC v1 Retry";
  ngtcp2_version_cid vc{};
  ASSERT_EQ(ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), 18), 0);
  EXPECT_EQ(vc.version, NGTCP2_PROTO_VER_V1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen),
            std::string(reinterpret_cast<const char*>(initial.scid.data), initial.scid.datalen));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vc.scid), vc.scidlen),
            std::string(reinterpret_cast<const char*>(retry_scid.data), retry_scid.datalen));
}

TEST(RefusalLog, PrintsTheFirstOfAKindAndSumsUpTheRestOncePerInterval) {
  RefusalLog log(1s);
  const RefusalLog::Kind limit{"refused", "Initials", "connection limit of 8 reached"};
  const RefusalLog::Kind token{"refused", "Initials", "invalid or expired Retry token"};
  const auto t0 = RefusalLog::Clock::time_point{} + 100s;

  EXPECT_EQ(log.note(limit, "first", t0), "first");
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(log.note(limit, "again", t0 + 10ms));
  EXPECT_EQ(log.note(token, "other kind", t0 + 20ms), "other kind");
  EXPECT_TRUE(log.flush(t0 + 500ms).empty()) << "not due yet";
  EXPECT_EQ(log.due(), t0 + 1s);

  EXPECT_EQ(log.flush(t0 + 1s), std::vector<std::string>{
                                    "[QUIC] refused 500 Initials in the last 1 s: connection limit of 8 reached"});
  // The flood goes on: one summary per interval.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(log.note(limit, "again", t0 + 1500ms));
  EXPECT_EQ(log.flush(t0 + 2s),
            std::vector<std::string>{"[QUIC] refused 7 Initials in the last 1 s: connection limit of 8 reached"});
  // A quiet interval ends it: the next one is news again.
  EXPECT_TRUE(log.flush(t0 + 3s).empty());
  EXPECT_FALSE(log.due());
  EXPECT_EQ(log.note(limit, "later", t0 + 4s), "later");
  EXPECT_FALSE(log.note(limit, "again", t0 + 4s));
  EXPECT_EQ(log.flush(t0 + 5s),
            std::vector<std::string>{"[QUIC] refused 1 Initials in the last 1 s: connection limit of 8 reached"});
}

// --- over real loopback QUIC ---------------------------------------------------

asio::awaitable<void> echo_first_stream(std::shared_ptr<p2p::Connection> c) {
  auto s = co_await c->accept_stream();
  if (!s) co_return;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await p2p::write_all(**s, {buf.data(), *n})) co_return;
  }
  co_await (*s)->close_write();
}

asio::awaitable<void> accept_and_echo(p2p::QuicTransport& t) {
  auto c = co_await t.accept();
  if (c) co_await echo_first_stream(*c);
}

std::uint16_t udp_port(const p2p::Multiaddr& quic_addr) { return p2p::quic_endpoint(quic_addr)->port(); }

// Dials `server` through a relay and echoes a few bytes on a stream.
asio::awaitable<void> dial_through(quictest::Node& server, testsupport::ReorderingRelay& relay, asio::any_io_executor ex,
                                   p2p::QuicConfig client_config = {}) {
  auto client = make_node(ex, std::move(client_config));
  asio::co_spawn(ex, accept_and_echo(*server.transport), asio::detached);
  auto via = p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", relay.port()));
  CO_ASSERT(via);
  auto conn = co_await within(10s, client.transport->dial(*via, server.key.peer_id()));
  CO_ASSERT(conn);
  if (!*conn) ADD_FAILURE() << (*conn).error().message;
  CO_ASSERT(*conn);
  auto s = co_await (**conn)->open_stream();
  CO_ASSERT(s);
  const std::string hello = "through the relay";
  CO_ASSERT(co_await p2p::write_all(**s, {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
  CO_ASSERT(co_await (*s)->close_write());
  auto back = co_await within(10s, p2p::read_to_end(**s, 1024));
  CO_ASSERT(back && *back);
  EXPECT_EQ(std::string((*back)->begin(), (*back)->end()), hello);
  client.transport->close();
}

TEST(QuicRetry, HandshakeGoesThroughARetryOnlyWhenValidationIsAsked) {
  struct Case {
    const char* name;
    std::size_t unvalidated_handshakes;
    bool retry;
  };
  for (const Case c : {Case{"quiet node", 128, false}, Case{"validating every client", 0, true}}) {
    run_async([&](auto ex) -> asio::awaitable<void> {
      p2p::QuicConfig cfg;
      cfg.unvalidated_handshakes = c.unvalidated_handshakes;
      auto server = make_node(ex, cfg);
      testsupport::ReorderingRelay relay(udp_port(server.address), false);
      co_await dial_through(server, relay, ex);
      EXPECT_EQ(relay.server_sent_retry(), c.retry) << c.name;
      server.transport->close();
    });
  }
}

TEST(QuicRetry, ClientsOfOneAddressBeyondItsShareAreValidated) {
  run_async([](auto ex) -> asio::awaitable<void> {
    p2p::QuicConfig cfg;
    cfg.unvalidated_handshakes_per_address = 0;
    auto server = make_node(ex, cfg);
    testsupport::ReorderingRelay relay(udp_port(server.address), false);
    co_await dial_through(server, relay, ex);
    EXPECT_TRUE(relay.server_sent_retry());
    server.transport->close();
  });
}

// Waits (bounded) until `log` holds a line matching `re`; returns its match.
asio::awaitable<std::optional<std::smatch>> wait_for_line(const quictest::LogCapture& log, const std::regex& re,
                                                          std::string& storage) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 300; ++i) {
    storage = log.all();
    std::smatch m;
    if (std::regex_search(storage, m, re)) co_return m;
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

asio::awaitable<void> dial_and_count(p2p::QuicTransport& client, p2p::Multiaddr to, std::shared_ptr<int> left,
                                     std::shared_ptr<asio::steady_timer> done) {
  auto r = co_await client.dial(to, std::nullopt);
  EXPECT_FALSE(r) << "nothing gets through a limit of 0";
  if (--*left == 0) done->cancel();
}

TEST(QuicRetry, RefusedInitialsAreSummedUpInsteadOfLoggedOneByOne) {
  // Outlives the transport, which may still log while it shuts down.
  quictest::LogCapture server_log;
  run_async([&](auto ex) -> asio::awaitable<void> {
    p2p::QuicConfig cfg;
    cfg.max_connections = 0;
    cfg.log = server_log.sink();
    auto server = make_node(ex, cfg);
    p2p::QuicConfig ccfg;
    ccfg.handshake_timeout = 1500ms;
    ccfg.log = [](const std::string&) {};
    auto client = make_node(ex, ccfg);
    constexpr int kDials = 20;
    auto left = std::make_shared<int>(kDials);
    auto done = std::make_shared<asio::steady_timer>(ex, 60s);
    for (int i = 0; i < kDials; ++i) {
      asio::co_spawn(ex, dial_and_count(*client.transport, server.address, left, done), asio::detached);
    }
    // One thread runs every dial: none can finish between this look and the wait.
    if (*left > 0) co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(*left, 0);

    std::string text;
    auto summary = co_await wait_for_line(
        server_log, std::regex(R"(\[QUIC\] refused ([0-9]+) Initials in the last 1 s: connection limit of 0 reached)"),
        text);
    if (!summary) ADD_FAILURE() << text;
    CO_ASSERT(summary);
    int summed = 0;
    int single = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(refused ([0-9]+) Initials)"))) summed += std::stoi(m[1]);
      if (line.find("[QUIC] refused 127.0.0.1:") != std::string::npos) ++single;
    }
    EXPECT_GE(single, 1) << text;
    // At most one line per second of refusals printed as it came.
    EXPECT_LE(single, 6) << text;
    EXPECT_GE(single + summed, kDials) << "every dial sent at least one Initial\n" << text;
    client.transport->close();
    server.transport->close();
  });
}

}  // namespace
