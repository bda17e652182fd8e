/*
 * Plain structs for hop and stop messages whose optional members mirror the optional protobuf
 * fields, the status codes they carry, and the functions between them and bytes. Decoding reports
 * a WireError instead of throwing, and fmt formatters print Status and WireError by their
 * to_string names.
 */
#pragma once

// Circuit relay v2 messages (hop and stop) and their protobuf encoding. Pure
// code, fuzzed on its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"

namespace p2p::relay {

// Hop and stop messages are small; larger ones are refused unread.
inline constexpr std::size_t kMaxMessageBytes = 4096;
// Applies per peer or reservation when decoding; extra addresses are dropped, not refused.
inline constexpr std::size_t kMaxAddresses = 16;

// Values are the wire numbers, converted by static_cast in both directions.
enum class Status : int {
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
std::string_view to_string(Status status);

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addresses;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Limit {
  // The relay server fills both from its config when it grants a circuit.
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::uint64_t> data_bytes;
  friend bool operator==(const Limit&, const Limit&) = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addresses;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// Numbers match the protobuf Type enums; the relay server handles Reserve and Connect as hop
// requests and answers Status with UnexpectedMessage.
enum class HopType : int { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : int { Connect = 0, Status = 1 };

struct HopMessage {
  // Defaults to Status, the type every reply from the relay server carries.
  HopType type = HopType::Status;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  StopType type = StopType::Status;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

enum class WireError { TooLarge, Malformed, BadPeerId };
std::string_view to_string(WireError error);

std::vector<std::uint8_t> encode_hop(const HopMessage& message);
std::expected<HopMessage, WireError> decode_hop(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_stop(const StopMessage& message);
std::expected<StopMessage, WireError> decode_stop(std::span<const std::uint8_t> bytes);

}  // namespace p2p::relay

template <>
struct fmt::formatter<p2p::relay::Status> : fmt::formatter<std::string_view> {
  // Lets Status be used directly in fmt output, printed for example as RESOURCE_LIMIT_EXCEEDED.
  auto format(p2p::relay::Status s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::relay::to_string(s), ctx);
  }
};

template <>
struct fmt::formatter<p2p::relay::WireError> : fmt::formatter<std::string_view> {
  auto format(p2p::relay::WireError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p2p::relay::to_string(e), ctx);
  }
};
