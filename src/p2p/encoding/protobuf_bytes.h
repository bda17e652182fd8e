#pragma once

// Between our byte spans and the std::string that protobuf's C++ API uses for
// `bytes` fields and for whole encoded messages.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace p2p {

inline std::string to_pb_bytes(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A view of a `bytes` field; valid as long as the field is.
inline std::span<const std::uint8_t> pb_bytes_span(const std::string& field) {
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

// The wire form of a generated protobuf message.
template <class Message>
std::vector<std::uint8_t> encode_pb_message(const Message& message) {
  std::vector<std::uint8_t> out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

}  // namespace p2p
