/*
 * Checks the multiaddr type in its text and binary forms: parsing, printing, conversion to and
 * from bytes, normalisation of aliases, and the error text for each kind of bad input. It also
 * covers the peer ID helpers, equality, and conversion between QUIC multiaddrs and UDP endpoints.
 * Text goes through Multiaddr::parse and bytes through Multiaddr::from_bytes, and both return an
 * expected carrying an error string. Many cases go from text to bytes and back, checking that both
 * paths agree.
 */
#include <gtest/gtest.h>

#include "p2p/identity/keypair.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/quic/address.h"
#include "support/hex.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

constexpr std::string_view kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(Multiaddr, TextAndBinaryFormsRoundTrip) {
  struct Case { std::string text; std::string hex; };
  // The p2p component's binary value is the peer ID's bytes, so its expected hex is built from
  // them rather than written out.
  const auto peer_hex = to_hex(p2p::PeerId::parse(kPeer)->bytes());
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1234/quic-v1", "047f000001910204d2cd03"},
      {"/ip4/1.2.3.4/tcp/80", "0401020304060050"},
      {"/ip6/::1/udp/0/quic", "290000000000000000000000000000000191020000cc03"},
      {"/ip6/2001:db8::ff00:42:8329/udp/4001/quic-v1", ""},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/dns/a/udp/1/quic-v1", ""},
      {"/dns6/localhost/udp/65535/quic-v1", ""},
      {std::string("/ip4/10.0.0.1/udp/5/quic-v1/p2p/") + std::string(kPeer), ""},
      {std::string("/p2p/") + std::string(kPeer) + "/p2p-circuit/p2p/" + std::string(kPeer), ""},
      {std::string("/p2p/") + std::string(kPeer), "a503" "26" + peer_hex},
  };
  // Each case must print back to its own text, match its expected hex where one is given, and
  // rebuild an equal address from its bytes; an empty hex skips only the byte comparison.
  for (const auto& c : cases) {
    auto addr = p2p::Multiaddr::parse(c.text);
    ASSERT_TRUE(addr) << addr.error();
    EXPECT_EQ(addr->to_string(), c.text);
    const auto bytes = addr->to_bytes();
    if (!c.hex.empty()) {
      EXPECT_EQ(to_hex(bytes), c.hex) << c.text;
    }
    auto back = p2p::Multiaddr::from_bytes(bytes);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, *addr);
  }
}

TEST(Multiaddr, NormalisesAliasesAndTrailingSlash) {
  // Every alias form below, the old /ipfs/ name and the CID spelling of the peer ID included, must
  // print as this canonical /p2p/ text.
  const std::string p2p = std::string("/p2p/") + std::string(kPeer);
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/ipfs/") + std::string(kPeer), p2p},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip6/0:0:0:0:0:0:0:1/udp/1/quic-v1", "/ip6/::1/udp/1/quic-v1"},
      {"/ip6/FE80::1/udp/1/quic-v1", "/ip6/fe80::1/udp/1/quic-v1"},
      {"/p2p/" + p2p::PeerId::parse(kPeer)->to_cid_string(), p2p},
  };
  for (const auto& [in, out] : cases) {
    auto addr = p2p::Multiaddr::parse(in);
    ASSERT_TRUE(addr) << in << ": " << addr.error();
    if (!out.empty()) {
      EXPECT_EQ(addr->to_string(), out);
    }
  }
}

TEST(Multiaddr, ParseErrorsAreClearTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "must start with \"/\""},
      {"ip4/1.2.3.4", "must start with \"/\""},
      {"/", "no protocol"},
      {"/ip4", "protocol ip4 needs a value"},
      {"/ip4/1.2.3", "ip4: not a dotted-quad IPv4 address"},
      {"/ip4/1.2.3.256", "ip4: not a dotted-quad IPv4 address"},
      {"/ip4/01.2.3.4", "ip4: not a dotted-quad IPv4 address"},
      {"/ip4/1.2.3.4.5", "ip4: not a dotted-quad IPv4 address"},
      {"/ip4/0x1.2.3.4", "ip4: not a dotted-quad IPv4 address"},
      {"/ip6/::g", "ip6: not an IPv6 address"},
      {"/ip6/1.2.3.4", "ip6: not an IPv6 address"},
      {"/ip4/1.2.3.4/udp/65536", "udp: not a port number (0 to 65535)"},
      {"/ip4/1.2.3.4/udp/-1", "udp: not a port number (0 to 65535)"},
      {"/ip4/1.2.3.4/udp/+1", "udp: not a port number (0 to 65535)"},
      {"/ip4/1.2.3.4/udp", "protocol udp needs a value"},
      {"/ip4/1.2.3.4/sctp/5", "unknown protocol \"sctp\""},
      {"/ip4/1.2.3.4//udp/5", "empty protocol name"},
      {"/dns4/" + std::string(256, 'a'), "dns4: host name longer than 255 bytes"},
      {"/dns4/a\x01", "dns4: host name holds a forbidden character"},
      {"/p2p/QmNotAPeer", "p2p: "},
      {"/ip4/1.2.3.4" + std::string(2100, '/'), "text too long"},
      // Short enough as text, but over the binary limit a peer would enforce.
      {[] {
         std::string t;
         // Each piece is 255 characters, so the text is 1275 characters and passes the text bound;
         // parse must also measure the encoded size to refuse it.
         for (int i = 0; i < 5; ++i) t += "/dns/" + std::string(250, 'a');
         return t;
       }(),
       "binary form too long"},
  };
  // Each error must start with the common prefix quoting the input and contain the expected
  // reason; the reason is matched as a substring, so the "p2p: " case only checks which component
  // failed.
  for (const auto& [text, why] : cases) {
    auto addr = p2p::Multiaddr::parse(text);
    ASSERT_FALSE(addr) << text;
    EXPECT_TRUE(addr.error().starts_with("invalid multiaddr \"")) << addr.error();
    EXPECT_NE(addr.error().find(why), std::string::npos) << text << " -> " << addr.error();
  }
  std::string many;
  // Thirty-three components make only 264 characters of text, far below the 1275 accepted above,
  // so only the component count can trip here.
  for (int i = 0; i < 33; ++i) many += "/quic-v1";
  auto too_many = p2p::Multiaddr::parse(many);
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().find("too many components"), std::string::npos);
}

TEST(Multiaddr, BinaryErrorsAreValues) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"unknown code", "2a"},
      {"short ip4", "04010203"},
      {"short port", "04010203040601"},
      {"dns length past the end", "3605616263"},
      {"empty dns name", "3600"},
      {"dns name with a slash", "3603612f62"},
      {"p2p value not a multihash", "a50303010203"},
      {"truncated varint code", "91"},
      {"non-minimal code", "8400" "01020304"},
      {"length varint past the end", "36ff"},
  };
  // Every failure must carry the binary-error prefix; the cases cover empty input, unknown,
  // truncated or non-minimal codes, values shorter than their protocol needs, lengths past the
  // end, and DNS names that are empty or hold a slash.
  for (const auto& [name, hex] : cases) {
    auto addr = p2p::Multiaddr::from_bytes(from_hex(hex));
    ASSERT_FALSE(addr) << name;
    EXPECT_TRUE(addr.error().starts_with("invalid binary multiaddr")) << addr.error();
  }
  std::vector<std::uint8_t> huge(1025, 0xcc);
  EXPECT_FALSE(p2p::Multiaddr::from_bytes(huge));
}

TEST(Multiaddr, PeerIdHelpersAndEquality) {
  auto base = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  auto id = *p2p::PeerId::parse(kPeer);
  // An address without a /p2p/ component reports no peer ID.
  EXPECT_FALSE(base.peer_id());
  auto full = base.with_peer_id(id);
  EXPECT_EQ(full.to_string(), "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + std::string(kPeer));
  ASSERT_TRUE(full.peer_id());
  EXPECT_EQ(*full.peer_id(), id);
  // without_peer_id strips the trailing /p2p/ component, and it leaves an address that has none
  // unchanged.
  EXPECT_EQ(full.without_peer_id(), base);
  EXPECT_EQ(base.without_peer_id(), base);
  EXPECT_NE(base, *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4002/quic-v1"));
  // The address also formats through fmt, printing its text form.
  EXPECT_EQ(fmt::format("{}", base), "/ip4/127.0.0.1/udp/4001/quic-v1");
  // A component built in code with a bad value prints safely.
  p2p::Multiaddr bogus({{p2p::Protocol::IP4, {1, 2}}});
  // to_string prints a placeholder for the two-byte IP4 value instead of failing.
  EXPECT_EQ(bogus.to_string(), "/ip4/<invalid>");
}

TEST(QuicAddress, EndpointsAndMultiaddrsConvertBothWays) {
  const asio::ip::udp::endpoint v4(asio::ip::make_address("127.0.0.1"), 4001);
  EXPECT_EQ(p2p::quic_multiaddr(v4).to_string(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  const asio::ip::udp::endpoint v6(asio::ip::make_address("::1"), 9);
  EXPECT_EQ(p2p::quic_multiaddr(v6).to_string(), "/ip6/::1/udp/9/quic-v1");

  // In these cases an endpoint comes back for ip4 or ip6 with udp and quic-v1, with or without a
  // trailing /p2p/; the older quic name, tcp, dns, a relay circuit and bare udp all give nullopt.
  const std::pair<std::string, std::optional<asio::ip::udp::endpoint>> cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", v4},
      {"/ip6/::1/udp/9/quic-v1", v6},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + std::string(kPeer), v4},
      {"/ip4/127.0.0.1/udp/4001/quic", std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt},
      {"/dns4/localhost/udp/4001/quic-v1", std::nullopt},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p-circuit", std::nullopt},
      {"/ip4/127.0.0.1/udp/4001", std::nullopt},
  };
  for (const auto& [text, ep] : cases) {
    // Every text here is known to parse, so the result is dereferenced without a check.
    EXPECT_EQ(p2p::quic_endpoint(*p2p::Multiaddr::parse(text)), ep) << text;
  }
}

}  // namespace
