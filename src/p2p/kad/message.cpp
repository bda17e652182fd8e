/*
 * Converts between the Message struct and its protobuf form. Encoding copies every field across as
 * given. Decoding refuses bodies over kMaxMessageBytes, unparseable ones, types outside 0..5 and
 * oversize keys, then cuts peer and address lists to the limits instead of failing. Closer and
 * provider peers go through the same helper pair.
 */
#include "p2p/kad/message.h"

#include "p2p/encoding/protobuf_bytes.h"
#include "p2p/kad/kad.pb.h"
#include "p2p/kad/limits.h"

namespace p2p::kad {
namespace {

std::vector<std::uint8_t> from_pb_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void encode_peers(const std::vector<PeerInfo>& peers,
                  google::protobuf::RepeatedPtrField<pb::Message::Peer>* out) {
  for (const auto& p : peers) {
    auto* pp = out->Add();
    pp->set_id(to_pb_bytes(p.id.bytes()));
    for (const auto& a : p.addresses) pp->add_addrs(to_pb_bytes(a.to_bytes()));
    pp->set_connection(static_cast<pb::Message::ConnectionType>(p.connection));
  }
}

std::vector<PeerInfo> decode_peers(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& in) {
  std::vector<PeerInfo> peers;
  for (const auto& pp : in) {
    // Counts only peers kept, so entries with an invalid id, skipped below, take none of the
    // kMaxPeersPerMessage places.
    if (peers.size() >= kMaxPeersPerMessage) break;
    auto id = PeerId::from_bytes(pb_bytes_span(pp.id()));
    if (!id) continue;
    PeerInfo info{std::move(*id), {}, ConnectionType::NotConnected};
    for (const auto& raw : pp.addrs()) {
      if (info.addresses.size() >= kMaxAddressesPerPeer) break;
      // An overlong or unparseable address is skipped without using one of the
      // kMaxAddressesPerPeer places.
      if (raw.size() > kMaxAddressBytes) continue;
      if (auto addr = Multiaddr::from_bytes(pb_bytes_span(raw))) info.addresses.push_back(std::move(*addr));
    }
    const int c = pp.connection();
    // A connection value outside the enum's 0..3 leaves NotConnected rather than failing the whole
    // message.
    if (c >= 0 && c <= 3) info.connection = static_cast<ConnectionType>(c);
    peers.push_back(std::move(info));
  }
  return peers;
}

}  // namespace

std::string_view to_string(MessageType type) {
  switch (type) {
    case MessageType::PutValue: return "PUT_VALUE";
    case MessageType::GetValue: return "GET_VALUE";
    case MessageType::AddProvider: return "ADD_PROVIDER";
    case MessageType::GetProviders: return "GET_PROVIDERS";
    case MessageType::FindNode: return "FIND_NODE";
    case MessageType::Ping: return "PING";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an unchecked
  // int.
  return "UNKNOWN";
}

std::string_view to_string(WireError error) {
  switch (error) {
    case WireError::TooLarge: return "message too large";
    case WireError::Malformed: return "malformed message";
    case WireError::UnknownType: return "unknown message type";
    case WireError::KeyTooLarge: return "key too large";
  }
  return "malformed message";
}

std::vector<std::uint8_t> encode_message(const Message& message) {
  pb::Message m;
  m.set_type(static_cast<pb::Message::MessageType>(message.type));
  m.set_key(to_pb_bytes(message.key));
  if (message.record) {
    auto* r = m.mutable_record();
    r->set_key(to_pb_bytes(message.record->key));
    r->set_value(to_pb_bytes(message.record->value));
  }
  encode_peers(message.closer_peers, m.mutable_closerpeers());
  encode_peers(message.provider_peers, m.mutable_providerpeers());
  return encode_pb_message(m);
}

std::expected<Message, WireError> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageBytes) return std::unexpected(WireError::TooLarge);
  pb::Message m;
  // The size is already bounded by kMaxMessageBytes, so the cast to int cannot overflow.
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::unexpected(WireError::Malformed);
  const int type = m.type();
  // The same 0..5 range as MessageType, checked before the cast below so `out` only ever holds a
  // named type.
  if (type < 0 || type > 5) return std::unexpected(WireError::UnknownType);
  if (m.key().size() > kMaxKeyBytes) return std::unexpected(WireError::KeyTooLarge);
  Message out;
  out.type = static_cast<MessageType>(type);
  out.key = from_pb_bytes(m.key());
  if (m.has_record()) {
    if (m.record().key().size() > kMaxKeyBytes) return std::unexpected(WireError::KeyTooLarge);
    // Decoded records never carry a publisher. The value has no check of its own here beyond the
    // bound on the whole message.
    out.record = Record{from_pb_bytes(m.record().key()), from_pb_bytes(m.record().value()), std::nullopt};
  }
  out.closer_peers = decode_peers(m.closerpeers());
  out.provider_peers = decode_peers(m.providerpeers());
  return out;
}

}  // namespace p2p::kad
