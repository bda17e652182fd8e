/*
 * Converts circuit relay hop and stop messages between the plain structs and protobuf bytes.
 * Encoding copies each present optional field into the generated message; decoding bounds the
 * size, requires the protobuf required fields, then maps the fields back. Address lists are capped
 * at kMaxAddresses and unparseable addresses dropped, while an unparseable peer id fails the whole
 * decode.
 */
#include "p2p/relay/message.h"

#include "p2p/encoding/protobuf_bytes.h"
#include "p2p/relay/circuit.pb.h"

namespace p2p::relay {
namespace {

void put_peer(const Peer& p, pb::Peer* out) {
  out->set_id(to_pb_bytes(p.id.bytes()));
  for (const auto& a : p.addresses) out->add_addrs(to_pb_bytes(a.to_bytes()));
}

std::expected<Peer, WireError> get_peer(const pb::Peer& in) {
  auto id = PeerId::from_bytes(pb_bytes_span(in.id()));
  if (!id) return std::unexpected(WireError::BadPeerId);
  Peer p{std::move(*id), {}};
  for (const auto& raw : in.addrs()) {
    // The cap counts kept addresses: with 20 valid ones on the wire the first 16 survive, and the
    // extra ones are ignored rather than refused.
    if (p.addresses.size() >= kMaxAddresses) break;
    // An address that fails to parse is skipped, and later ones may still fill its place.
    if (auto a = Multiaddr::from_bytes(pb_bytes_span(raw))) p.addresses.push_back(std::move(*a));
  }
  return p;
}

void put_limit(const Limit& l, pb::Limit* out) {
  // Unset members leave the field absent, so get_limit reads them back as unset.
  if (l.duration_seconds) out->set_duration(*l.duration_seconds);
  if (l.data_bytes) out->set_data(*l.data_bytes);
}

Limit get_limit(const pb::Limit& in) {
  Limit l;
  if (in.has_duration()) l.duration_seconds = in.duration();
  if (in.has_data()) l.data_bytes = in.data();
  return l;
}

template <class Pb>
std::expected<Pb, WireError> parse(std::span<const std::uint8_t> bytes) {
  // Size first: past it nothing is parsed, and the int cast below cannot overflow since the bound
  // is 4096.
  if (bytes.size() > kMaxMessageBytes) return std::unexpected(WireError::TooLarge);
  Pb m;
  // Partial parse plus our own check: the full parse logs through protobuf's
  // global logger on every peer message that lacks a required field.
  if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !m.IsInitialized()) {
    return std::unexpected(WireError::Malformed);
  }
  return m;
}

}  // namespace

std::string_view to_string(Status status) {
  switch (status) {
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // Reached only for a value outside the listed enumerators.
  return "UNKNOWN";
}

std::string_view to_string(WireError error) {
  switch (error) {
    case WireError::TooLarge: return "relay message too large";
    case WireError::Malformed: return "malformed relay message";
    case WireError::BadPeerId: return "invalid peer id in relay message";
  }
  return "malformed relay message";
}

std::vector<std::uint8_t> encode_hop(const HopMessage& message) {
  pb::HopMessage m;
  // Enums convert by number, so HopType, StopType and Status must keep the protobuf enums' values.
  m.set_type(static_cast<pb::HopMessage::Type>(message.type));
  if (message.peer) put_peer(*message.peer, m.mutable_peer());
  if (message.reservation) {
    auto* r = m.mutable_reservation();
    r->set_expire(message.reservation->expire);
    for (const auto& a : message.reservation->addresses) r->add_addrs(to_pb_bytes(a.to_bytes()));
  }
  if (message.limit) put_limit(*message.limit, m.mutable_limit());
  if (message.status) m.set_status(static_cast<pb::Status>(*message.status));
  return encode_pb_message(m);
}

std::expected<HopMessage, WireError> decode_hop(std::span<const std::uint8_t> bytes) {
  auto m = parse<pb::HopMessage>(bytes);
  if (!m) return std::unexpected(m.error());
  HopMessage out;
  out.type = static_cast<HopType>(m->type());
  if (m->has_peer()) {
    auto p = get_peer(m->peer());
    // A bad peer id inside the peer fails the whole message with BadPeerId.
    if (!p) return std::unexpected(p.error());
    out.peer = std::move(*p);
  }
  if (m->has_reservation()) {
    // Same cap and skipping as for peer addresses; expire is copied as sent.
    Reservation r{m->reservation().expire(), {}};
    for (const auto& raw : m->reservation().addrs()) {
      if (r.addresses.size() >= kMaxAddresses) break;
      if (auto a = Multiaddr::from_bytes(pb_bytes_span(raw))) r.addresses.push_back(std::move(*a));
    }
    out.reservation = std::move(r);
  }
  if (m->has_limit()) out.limit = get_limit(m->limit());
  // status is kept only when present on the wire, so a reply without one decodes with an empty
  // status.
  if (m->has_status()) out.status = static_cast<Status>(m->status());
  return out;
}

std::vector<std::uint8_t> encode_stop(const StopMessage& message) {
  pb::StopMessage m;
  m.set_type(static_cast<pb::StopMessage::Type>(message.type));
  if (message.peer) put_peer(*message.peer, m.mutable_peer());
  if (message.limit) put_limit(*message.limit, m.mutable_limit());
  if (message.status) m.set_status(static_cast<pb::Status>(*message.status));
  return encode_pb_message(m);
}

// Same steps as decode_hop, without the reservation that only hop messages carry.
std::expected<StopMessage, WireError> decode_stop(std::span<const std::uint8_t> bytes) {
  auto m = parse<pb::StopMessage>(bytes);
  if (!m) return std::unexpected(m.error());
  StopMessage out;
  out.type = static_cast<StopType>(m->type());
  if (m->has_peer()) {
    auto p = get_peer(m->peer());
    if (!p) return std::unexpected(p.error());
    out.peer = std::move(*p);
  }
  if (m->has_limit()) out.limit = get_limit(m->limit());
  if (m->has_status()) out.status = static_cast<Status>(m->status());
  return out;
}

}  // namespace p2p::relay
