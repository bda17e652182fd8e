/*
 * Converts identify messages between their protobuf wire form and IdentifyInfo or IdentifyUpdate.
 * decode_identify_update does the parsing and field-by-field checks. decode_identify builds on it:
 * it demands a public key and applies the update to an empty IdentifyInfo, the same merge a
 * received push goes through in apply_update. encode_identify goes the other way and always writes
 * the public key and both version strings.
 */
#include "p2p/identify/identify_message.h"

#include <fmt/format.h>

#include "p2p/encoding/protobuf_bytes.h"
#include "p2p/identify/identify.pb.h"

namespace p2p {

namespace {

// Protobuf bytes fields arrive as std::string, so the address is parsed from a byte view of it; a
// failure gives nullopt rather than an error, which lets callers drop just that address.
std::optional<Multiaddr> parse_address(const std::string& bytes) {
  auto addr = Multiaddr::from_bytes(pb_bytes_span(bytes));
  if (!addr) return std::nullopt;
  return std::move(*addr);
}

}  // namespace

std::expected<IdentifyUpdate, std::string> decode_identify_update(std::span<const std::uint8_t> bytes) {
  // The size check comes before parsing, which also keeps the cast to int below within range.
  if (bytes.size() > kMaxIdentifyMessageBytes) {
    return std::unexpected(fmt::format("identify message of {} bytes exceeds the limit of {}", bytes.size(),
                                       kMaxIdentifyMessageBytes));
  }
  identify::pb::Identify msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(std::string("malformed identify message"));
  }
  IdentifyUpdate update;
  if (msg.has_publickey()) {
    const auto& key_bytes = msg.publickey();
    auto key = PublicKey::decode(pb_bytes_span(key_bytes));
    if (!key) return std::unexpected("invalid public key in identify message: " + key.error());
    update.public_key = std::move(*key);
  }
  if (msg.has_protocolversion()) update.protocol_version = msg.protocolversion();
  if (msg.has_agentversion()) update.agent_version = msg.agentversion();
  // Entries that do not parse are skipped, but the list is still set. Three listed addresses with
  // one bad one give a list of two, and a message whose every address is bad gives an empty list
  // that replaces the earlier one.
  if (msg.listenaddrs_size() > 0) {
    auto& addrs = update.listen_addrs.emplace();
    for (const auto& a : msg.listenaddrs()) {
      if (auto addr = parse_address(a)) addrs.push_back(std::move(*addr));
    }
  }
  if (msg.protocols_size() > 0) update.protocols.emplace(msg.protocols().begin(), msg.protocols().end());
  // An observed address that does not parse leaves the field empty, so apply_update keeps the
  // previous one.
  if (msg.has_observedaddr()) update.observed_addr = parse_address(msg.observedaddr());
  return update;
}

// Only the fields the update carries are moved in; an update with every field empty leaves info
// unchanged.
void apply_update(IdentifyInfo& info, IdentifyUpdate update) {
  if (update.public_key) info.public_key = std::move(*update.public_key);
  if (update.protocol_version) info.protocol_version = std::move(*update.protocol_version);
  if (update.agent_version) info.agent_version = std::move(*update.agent_version);
  if (update.listen_addrs) info.listen_addrs = std::move(*update.listen_addrs);
  if (update.protocols) info.protocols = std::move(*update.protocols);
  if (update.observed_addr) info.observed_addr = std::move(update.observed_addr);
}

std::expected<IdentifyInfo, std::string> decode_identify(std::span<const std::uint8_t> bytes) {
  auto update = decode_identify_update(bytes);
  if (!update) return std::unexpected(update.error());
  // Checked before applying, since IdentifyInfo cannot record an absent key; other absent fields
  // stay as empty strings and lists.
  if (!update->public_key) return std::unexpected(std::string("identify message without a public key"));
  IdentifyInfo info;
  apply_update(info, std::move(*update));
  return info;
}

std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info) {
  identify::pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  msg.set_publickey(to_pb_bytes(info.public_key.encode()));
  for (const auto& a : info.listen_addrs) msg.add_listenaddrs(to_pb_bytes(a.to_bytes()));
  for (const auto& p : info.protocols) msg.add_protocols(p);
  if (info.observed_addr) msg.set_observedaddr(to_pb_bytes(info.observed_addr->to_bytes()));
  return encode_pb_message(msg);
}

}  // namespace p2p
