#pragma once

// The libp2p identify protocol. On every new connection we ask the peer who
// it is ("/ipfs/id/1.0.0") and report the answer; we answer the same question
// with our protocol version, agent version, public key, listen addresses,
// protocols and the address we see the asker on. When our listen addresses
// change we push the new information ("/ipfs/id/push/1.0.0") to every
// connected peer that said it takes pushes; a push we receive is merged into
// what we know of its sender and reported like an answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "p2p/identify/identify_message.h"
#include "p2p/swarm/host.h"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";

struct IdentifyConfig {
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version = "corvane-p2p/0.1.0";
  // Bounds one exchange, either way.
  std::chrono::milliseconds timeout{10'000};
};

struct IdentifyReceived {
  PeerId peer;
  IdentifyInfo info;
};

struct IdentifySent {
  PeerId peer;
};

// We pushed our changed information to `peer`.
struct IdentifyPushed {
  PeerId peer;
};

struct IdentifyError {
  PeerId peer;
  std::string message;
};

using IdentifyEvent = std::variant<IdentifyReceived, IdentifySent, IdentifyPushed, IdentifyError>;

class Identify final : public ConnectionObserver {
 public:
  Identify(Host& host, IdentifyConfig config, EventSink<IdentifyEvent> events);
  ~Identify() override;
  Identify(const Identify&) = delete;
  Identify& operator=(const Identify&) = delete;

  // What we tell a peer that sees us on `observed`.
  IdentifyInfo local_info(const Multiaddr& observed) const;

  // What a connected peer told us, its later pushes merged in; nothing
  // before its first answer or once its last connection has closed.
  std::optional<IdentifyInfo> peer_info(const PeerId& peer) const;

  void on_connection_established(const PeerId& peer, const Multiaddr& remote_address, Direction direction) override;
  void on_connection_closed(const PeerId& peer, const Multiaddr& remote_address, std::size_t remaining) override;
  void on_listen_addresses_changed() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p
