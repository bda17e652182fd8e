/*
 * Frames multistream-select messages as a varint length, then the text and a closing newline, and
 * decodes them incrementally. Between feed() calls, LineDecoder keeps three things: the partial
 * varint, the declared length once known, and the payload so far. wanted() tells the caller how
 * many bytes the next feed() may take.
 */
#include "p2p/multistream/line_codec.h"

#include <algorithm>

#include "p2p/encoding/varint.h"

namespace p2p::multistream {

std::string_view to_string(LineError error) {
  switch (error) {
    case LineError::BadLength: return "malformed message length";
    case LineError::Empty: return "empty message";
    case LineError::TooLong: return "message too long";
    case LineError::MissingNewline: return "message does not end in a newline";
    case LineError::EmbeddedNewline: return "message holds a newline before its end";
  }
  return "unknown message error";
}

void append_line(std::vector<std::uint8_t>& out, std::string_view line) {
  // The length counts the trailing newline: "ls" is written as length 3, then 'l', 's', '\n'.
  append_uvarint(out, line.size() + 1);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
}

std::vector<std::uint8_t> encode_line(std::string_view line) {
  std::vector<std::uint8_t> out;
  append_line(out, line);
  return out;
}

std::size_t LineDecoder::wanted() const {
  // The varint is read byte by byte: its length is not known in advance.
  if (!length_) return 1;
  // Once the length is known, only the missing payload bytes are asked for. For example, length 19
  // with 5 bytes buffered gives 14.
  return *length_ - payload_.size();
}

std::expected<LineDecoder::Progress, LineError> LineDecoder::feed(std::span<const std::uint8_t> bytes) {
  Progress progress;
  if (!length_) {
    if (bytes.empty()) return progress;
    length_bytes_.push_back(bytes[0]);
    progress.consumed = 1;
    switch (check_uvarint(length_bytes_)) {
      case VarintStatus::NeedMore: return progress;
      case VarintStatus::Invalid: return std::unexpected(LineError::BadLength);
      case VarintStatus::Complete: break;
    }
    const auto value = decode_uvarint(length_bytes_)->value;
    // Cleared so that the next message's varint starts from an empty buffer.
    length_bytes_.clear();
    if (value == 0) return std::unexpected(LineError::Empty);
    // Checked before any payload is buffered, so a huge declared length reserves nothing. The
    // bound includes the newline.
    if (value > max_line_bytes_) return std::unexpected(LineError::TooLong);
    length_ = static_cast<std::size_t>(value);
    payload_.reserve(*length_);
    return progress;
  }
  const auto take = std::min(bytes.size(), wanted());
  payload_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  progress.consumed = take;
  if (payload_.size() < *length_) return progress;

  // The payload is never empty here, since a zero length was refused above, so back() is valid.
  if (payload_.back() != '\n') return std::unexpected(LineError::MissingNewline);
  payload_.pop_back();
  if (payload_.find('\n') != std::string::npos) return std::unexpected(LineError::EmbeddedNewline);
  // After the move, payload_ is cleared and length_ reset, so the decoder starts the next message
  // by reading a varint.
  progress.line = std::move(payload_);
  payload_.clear();
  length_.reset();
  return progress;
}

}  // namespace p2p::multistream
