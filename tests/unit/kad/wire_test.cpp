/*
 * Checks the Kademlia wire codec and the inbound request handler. encode_message and
 * decode_message must round-trip each message type. Decoding must refuse bad input with a specific
 * WireError, drop peers whose ids fail the check, and trim peer lists to kMaxPeersPerMessage.
 * answer_request then runs against one RoutingTable and RecordStore shared across calls, so its
 * steps depend on order: the PUT_VALUE must come before the GET_VALUE that reads it back, and the
 * ADD_PROVIDER before the GET_PROVIDERS.
 */
#include <gtest/gtest.h>

#include "p2p/identity/keypair.h"
#include "p2p/kad/inbound.h"
#include "p2p/kad/limits.h"
#include "p2p/kad/message.h"
#include "support/bytes.h"

namespace {

using namespace p2p::kad;

using testsupport::bytes;

// Each call generates a fresh Ed25519 key, so two calls with the same port still give distinct
// peer ids. The parse result is dereferenced without a check, so the address text must stay valid.
PeerInfo peer_info(std::uint16_t port) {
  auto key = p2p::Keypair::generate_ed25519();
  return PeerInfo{key.peer_id(), {*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1")},
                  ConnectionType::Connected};
}

TEST(KadWire, MessagesSurviveARoundTrip) {
  // Six message types, each with a different mix of fields set: an empty key for Ping, a record
  // with an empty value under a 64-byte key for PutValue, and provider peers for the two provider
  // types.
  const std::vector<Message> cases = {
      {MessageType::Ping, {}, std::nullopt, {}, {}},
      {MessageType::FindNode, bytes("peer"), std::nullopt, {peer_info(1), peer_info(2)}, {}},
      {MessageType::GetValue, bytes("/llama-cluster/x/shard/1"),
       Record{bytes("/llama-cluster/x/shard/1"), bytes("{\"a\":1}"), std::nullopt}, {peer_info(3)}, {}},
      {MessageType::PutValue, bytes(std::string(64, 'a')), Record{bytes(std::string(64, 'a')), bytes(""), std::nullopt},
       {}, {}},
      {MessageType::GetProviders, bytes("cid"), std::nullopt, {}, {peer_info(4)}},
      {MessageType::AddProvider, bytes("cid"), std::nullopt, {}, {peer_info(5)}},
  };
  for (const auto& m : cases) {
    // The round trip compares with ==, so every field, including each peer's addresses and
    // connection type, must survive encoding.
    auto decoded = decode_message(encode_message(m));
    ASSERT_TRUE(decoded) << to_string(m.type);
    EXPECT_EQ(*decoded, m) << to_string(m.type);
  }
}

TEST(KadWire, RefusesWhatItCannotTrust) {
  // The encoder builds this message, so its bytes are well formed and only the key, one byte over
  // kMaxKeyBytes, is out of bounds; the decoder must report KeyTooLarge rather than Malformed.
  std::vector<std::uint8_t> huge_key_msg = encode_message(
      Message{MessageType::GetValue, std::vector<std::uint8_t>(kMaxKeyBytes + 1, 'k'), std::nullopt, {}, {}});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> input;
    WireError error;
  };
  // The oversized case is all zero bytes, yet it must fail as TooLarge, not Malformed, so the
  // length bound has to be checked before any parsing.
  const std::vector<Case> cases = {
      {"garbage", {0xff, 0xff, 0xff}, WireError::Malformed},
      {"truncated field", {0x12, 0x05, 'a'}, WireError::Malformed},
      {"unknown type", {0x08, 0x09}, WireError::UnknownType},
      {"oversized", std::vector<std::uint8_t>(kMaxMessageBytes + 1, 0), WireError::TooLarge},
      {"key too large", huge_key_msg, WireError::KeyTooLarge},
  };
  for (const auto& c : cases) {
    auto r = decode_message(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(KadWire, DropsPeersWithInvalidIdsAndCutsLongLists) {
  Message m{MessageType::FindNode, bytes("k"), std::nullopt, {}, {}};
  // This pushes ten peers past the limit; the decoder must keep kMaxPeersPerMessage of them rather
  // than fail the whole message.
  for (std::size_t i = 0; i < kMaxPeersPerMessage + 10; ++i) m.closer_peers.push_back(peer_info(10));
  auto encoded = encode_message(m);
  auto decoded = decode_message(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->closer_peers.size(), kMaxPeersPerMessage);

  // A closer peer whose id bytes are not a multihash: field 8 { field 1 "xx" }.
  const std::vector<std::uint8_t> bad_peer = {0x42, 0x04, 0x0a, 0x02, 'x', 'x'};
  // A peer with a bad id is dropped quietly: the message still decodes, just without that peer.
  auto with_bad = decode_message(bad_peer);
  ASSERT_TRUE(with_bad);
  EXPECT_TRUE(with_bad->closer_peers.empty());
}

TEST(KadInbound, AnswersAndRefusesRequests) {
  auto local = p2p::Keypair::generate_ed25519();
  auto sender = p2p::Keypair::generate_ed25519();
  // The sender is put in the table too, so the GET_VALUE check below shows that the requester is
  // left out even when it is known.
  RoutingTable table(local.peer_id(), 20);
  auto known = peer_info(7);
  table.add_address(known.id, known.addresses[0], true, std::chrono::steady_clock::now());
  table.add_address(sender.peer_id(), known.addresses[0], true, std::chrono::steady_clock::now());
  RecordStore store;
  const auto key = bytes("/llama-cluster/c/shard/0");

  // A store whose record names a different key is refused.
  Message bad_put{MessageType::PutValue, key, Record{bytes("/other"), bytes("v"), std::nullopt}, {}, {}};
  auto refused = answer_request(bad_put, sender.peer_id(), table, store, 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InboundError::RecordKeyMismatch);
  Message no_record{MessageType::PutValue, key, std::nullopt, {}, {}};
  EXPECT_EQ(answer_request(no_record, sender.peer_id(), table, store, 20).error(), InboundError::MissingRecord);

  Message put{MessageType::PutValue, key, Record{key, bytes("value"), std::nullopt}, {}, {}};
  // A stored PUT_VALUE is answered by echoing the request unchanged.
  auto stored = answer_request(put, sender.peer_id(), table, store, 20);
  ASSERT_TRUE(stored && stored->response);
  EXPECT_EQ(*stored->response, put);

  // GET_VALUE returns the record and closer peers, never the requester.
  auto got = answer_request(Message{MessageType::GetValue, key, std::nullopt, {}, {}}, sender.peer_id(), table, store, 20);
  ASSERT_TRUE(got && got->response && got->response->record);
  EXPECT_EQ(got->response->record->value, bytes("value"));
  // The table holds only known and the sender; once the requester is excluded, exactly one closer
  // peer remains.
  ASSERT_EQ(got->response->closer_peers.size(), 1u);
  EXPECT_EQ(got->response->closer_peers[0].id, known.id);

  // Only the sender may register itself as a provider.
  Message add_other{MessageType::AddProvider, bytes("cid"), std::nullopt, {}, {known}};
  // The request comes from the sender but names known as the provider, so it is refused.
  EXPECT_EQ(answer_request(add_other, sender.peer_id(), table, store, 20).error(), InboundError::BadProvider);
  Message add_self{MessageType::AddProvider, bytes("cid"), std::nullopt, {},
                   {PeerInfo{sender.peer_id(), known.addresses, ConnectionType::Connected}}};
  auto added = answer_request(add_self, sender.peer_id(), table, store, 20);
  ASSERT_TRUE(added);
  // A successful ADD_PROVIDER yields a result with no response message.
  EXPECT_FALSE(added->response);
  auto providers = answer_request(Message{MessageType::GetProviders, bytes("cid"), std::nullopt, {}, {}},
                                  known.id, table, store, 20);
  ASSERT_TRUE(providers && providers->response);
  ASSERT_EQ(providers->response->provider_peers.size(), 1u);
  EXPECT_EQ(providers->response->provider_peers[0].id, sender.peer_id());

  // Ping needs no key and is answered with a Ping.
  auto ping = answer_request(Message{MessageType::Ping, {}, std::nullopt, {}, {}}, sender.peer_id(), table, store, 20);
  ASSERT_TRUE(ping && ping->response);
  EXPECT_EQ(ping->response->type, MessageType::Ping);
}

}  // namespace
