#include "torrent/hot_message_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "json/writer.h"
#include "torrent/hash.h"

namespace torrent {
namespace {

constexpr std::string_view kRequestPieceHead = R"({"RequestPiece":{"info_hash":)";
constexpr std::string_view kPieceDataHead = R"({"PieceData":{"info_hash":)";
constexpr std::string_view kIndexKey = R"(,"piece_index":)";
constexpr std::string_view kDataKey = R"(,"data":[)";

// A forward reader over the text; every step either matches and advances or
// reports a miss, after which the text goes to the general reader.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  bool take(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return false;
    }
    p_ += literal.size();
    return true;
  }

  // A string of printable ASCII without escapes: the form whose meaning is
  // its bytes, with nothing for the general reader to decode or check.
  std::optional<std::string_view> plain_string() {
    if (!take("\"")) return std::nullopt;
    const char* start = p_;
    while (p_ != end_) {
      const char c = *p_;
      if (c == '"') {
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return text;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++p_;
    }
    return std::nullopt;
  }

  // Plain decimal within 64 bits, without a leading zero; the general reader
  // takes anything else (fractions, exponents, overflow) as another kind.
  std::optional<std::uint64_t> unsigned_number() {
    if (p_ == end_ || !is_digit(*p_)) return std::nullopt;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return std::nullopt;
      return 0;
    }
    std::uint64_t value = 0;
    while (p_ != end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++p_;
    }
    return value;
  }

  // The elements of a byte array up to and including its closing bracket
  // (the opening one is already taken): plain decimals 0 to 255 separated by
  // commas. At most one piece of bytes; a longer array is left to the
  // general reader, which reads it for the plausibility check to refuse.
  bool byte_array(std::vector<std::uint8_t>& out) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(end_ - p_) / 2 + 1, TORRENT_PIECE_SIZE));
    if (take("]")) return true;
    for (;;) {
      if (p_ == end_ || out.size() == TORRENT_PIECE_SIZE) return false;
      unsigned value = static_cast<unsigned char>(*p_) - '0';
      if (value > 9) return false;
      ++p_;
      if (value != 0) {
        for (int more = 0; more < 2 && p_ != end_; ++more) {
          const unsigned digit = static_cast<unsigned char>(*p_) - '0';
          if (digit > 9) break;
          value = value * 10 + digit;
          ++p_;
        }
        if (value > 255) return false;
      }
      // A digit here would be a fourth digit or follow a leading zero.
      if (p_ == end_) return false;
      out.push_back(static_cast<std::uint8_t>(value));
      const char next = *p_++;
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  const char* p_;
  const char* end_;
};

// The text of each byte value followed by a comma, padded to four characters
// so that every byte is written with one fixed-size copy.
struct ByteText {
  std::array<char, 4> chars{};
  std::uint8_t size = 0;
};

constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& t = table[v];
    if (v >= 100) t.chars[t.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.chars[t.size++] = static_cast<char>('0' + v / 10 % 10);
    t.chars[t.size++] = static_cast<char>('0' + v % 10);
    t.chars[t.size++] = ',';
  }
  return table;
}();

void append_bytes(std::string& out, const std::vector<std::uint8_t>& data) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + data.size() * 4, [&](char* text, std::size_t) {
    char* p = text + start;
    for (const std::uint8_t b : data) {
      std::memcpy(p, kByteTexts[b].chars.data(), 4);
      p += kByteTexts[b].size;
    }
    if (!data.empty()) --p;  // the last element's comma
    return static_cast<std::size_t>(p - text);
  });
}

}  // namespace

std::optional<TorrentMessage> read_hot_message(std::string_view text) {
  Cursor in(text);
  if (in.take(kRequestPieceHead)) {
    TorrentMessage::RequestPiece request;
    const auto hash = in.plain_string();
    if (!hash || !in.take(kIndexKey)) return std::nullopt;
    const auto index = in.unsigned_number();
    if (!index || !in.take("}}") || !in.at_end()) return std::nullopt;
    request.info_hash = *hash;
    request.piece_index = *index;
    return request;
  }
  if (in.take(kPieceDataHead)) {
    TorrentMessage::PieceData piece;
    const auto hash = in.plain_string();
    if (!hash || !in.take(kIndexKey)) return std::nullopt;
    const auto index = in.unsigned_number();
    if (!index || !in.take(kDataKey) || !in.byte_array(piece.data) || !in.take("}}") || !in.at_end()) {
      return std::nullopt;
    }
    piece.info_hash = *hash;
    piece.piece_index = *index;
    return piece;
  }
  return std::nullopt;
}

bool write_hot_message(std::string& out, const TorrentMessage& message) {
  if (const auto* r = message.get_if<TorrentMessage::RequestPiece>()) {
    out.append(kRequestPieceHead);
    corvane::json::append_string(out, r->info_hash);
    out.append(kIndexKey);
    corvane::json::append_unsigned(out, r->piece_index);
    out.append("}}");
    return true;
  }
  if (const auto* piece = message.get_if<TorrentMessage::PieceData>()) {
    // Room for the whole text at once: the data array is at most four
    // characters a byte, the info hash at most six (escapes) a byte.
    out.reserve(out.size() + kPieceDataHead.size() + piece->info_hash.size() * 6 + kIndexKey.size() + 20 +
                kDataKey.size() + piece->data.size() * 4 + 8);
    out.append(kPieceDataHead);
    corvane::json::append_string(out, piece->info_hash);
    out.append(kIndexKey);
    corvane::json::append_unsigned(out, piece->piece_index);
    out.append(kDataKey);
    append_bytes(out, piece->data);
    out.append("]}}");
    return true;
  }
  return false;
}

}  // namespace torrent
