#include "p2p/identify/identify_message.h"

#include <fmt/format.h>

#include "p2p/identify/identify.pb.h"

namespace p2p {

std::expected<IdentifyInfo, std::string> decode_identify(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxIdentifyMessageBytes) {
    return std::unexpected(fmt::format("identify message of {} bytes exceeds the limit of {}", bytes.size(),
                                       kMaxIdentifyMessageBytes));
  }
  identify::pb::Identify msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(std::string("malformed identify message"));
  }
  if (!msg.has_publickey()) return std::unexpected(std::string("identify message without a public key"));
  const auto& key_bytes = msg.publickey();
  auto key = PublicKey::decode(std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()));
  if (!key) return std::unexpected("invalid public key in identify message: " + key.error());

  IdentifyInfo info;
  info.public_key = std::move(*key);
  info.protocol_version = msg.protocolversion();
  info.agent_version = msg.agentversion();
  for (const auto& a : msg.listenaddrs()) {
    auto addr = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    if (addr) info.listen_addrs.push_back(std::move(*addr));
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  if (msg.has_observedaddr()) {
    const auto& o = msg.observedaddr();
    auto addr = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(o.data()), o.size()));
    if (addr) info.observed_addr = std::move(*addr);
  }
  return info;
}

std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info) {
  identify::pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  const auto key = info.public_key.encode();
  msg.set_publickey(std::string(key.begin(), key.end()));
  for (const auto& a : info.listen_addrs) {
    const auto b = a.to_bytes();
    msg.add_listenaddrs(std::string(b.begin(), b.end()));
  }
  for (const auto& p : info.protocols) msg.add_protocols(p);
  if (info.observed_addr) {
    const auto b = info.observed_addr->to_bytes();
    msg.set_observedaddr(std::string(b.begin(), b.end()));
  }
  std::vector<std::uint8_t> out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace p2p
