/*
 * Reads a Metadata message as a stream of JSON events without building a tree. PartsIterator feeds
 * the parser one character at a time across several string_views without joining them.
 * MetadataEvents keeps a stack of Open records, one per open object or array. From the top record,
 * target() decides what the next value is, and each event handler checks that value's type and
 * either stores it in m_ or lets it pass. The first failure is kept in error_, and a handler
 * returning false stops the parser; result() then gives either the message or that error.
 */
#include "torrent/metadata_reader.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "json/record.h"
#include "json/value.h"
#include "torrent/limits.h"

namespace torrent {
namespace {

namespace detail = corvane::json::detail;

// open() checks this before pushing, so at most 64 containers are ever open.
constexpr std::size_t kMaxDepth = 64;  // as for every JSON text we read
// The parser's own error message is cut to this many bytes before parse_error cleans it up.
constexpr std::size_t kMaxErrorTextBytes = 240;

constexpr std::string_view kPayloadRecord = "struct variant TorrentMessage::Metadata";
constexpr std::string_view kMetadataRecord = "struct TorrentMetadata";
// Order matters: in the array form, element i is kFields[i], and bit i of Open::seen stands for
// kFields[i].
constexpr std::array<std::string_view, 6> kFields = {"info_hash", "filename", "file_size",
                                                      "piece_size", "pieces",   "announce"};
// These are the positions of the two fields whose values are arrays.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kAnnounce = 5;

// One character after another across the parts, for the event parser.
class PartsIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PartsIterator() = default;
  // skip_empty keeps the iterator from resting on an empty part. Otherwise operator* could index
  // an empty view, and the end position (part_ == parts.size(), at_ 0) would never be reached.
  // Example: for parts {"", "[1", ""}, begin starts at part 1, and after two increments part_ is
  // 3, which equals end.
  PartsIterator(std::span<const std::string_view> parts, std::size_t part) : parts_(parts), part_(part) { skip_empty(); }

  const char& operator*() const { return parts_[part_][at_]; }
  PartsIterator& operator++() {
    if (++at_ == parts_[part_].size()) {
      ++part_;
      at_ = 0;
      skip_empty();
    }
    return *this;
  }
  PartsIterator operator++(int) {
    PartsIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions only, so only iterators over the same parts may be compared.
  bool operator==(const PartsIterator& other) const { return part_ == other.part_ && at_ == other.at_; }

 private:
  void skip_empty() {
    while (part_ < parts_.size() && parts_[part_].empty()) ++part_;
  }

  std::span<const std::string_view> parts_;
  std::size_t part_ = 0;
  std::size_t at_ = 0;
};

// What the value about to be read is.
enum class Target { Message, Payload, Metadata, Field, Piece, Announced, Skipped, Refused };

// Skip is any container whose contents are walked but not kept, such as the value of an unknown
// key. Pieces and Announce are always arrays, because open() refuses objects for those fields.
enum class Container { Message, Payload, Metadata, Pieces, Announce, Skip };

struct Open {
  Container kind;
  bool array = false;
  // In an object this counts keys, as key() sees them; in an array it counts elements, as target()
  // hands them out.
  std::size_t count = 0;        // members or elements so far
  std::size_t field = 0;        // for a Metadata member: which field the key named
  Target next = Target::Skipped;  // for an object: what the key's value is
  // Bit i set means field i was given. close() needs all six bits for Metadata and bit 0 for
  // Payload.
  unsigned seen = 0;            // fields given, one bit each
};

// Builds the message from the parser's events.
class MetadataEvents {
 public:
  // Every scalar except non-negative integers and strings goes through scalar(), which accepts it
  // only where a skipped value stands.
  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`"); }
  // The parser reports only negative integers here, so a negative file_size gives "invalid type:
  // integer `-1`, expected u64".
  bool number_integer(std::int64_t v) { return scalar(fmt::format("integer `{}`", v)); }
  // The text comes from the peer, so it is cut to 32 bytes and made valid UTF-8 before it can
  // appear in an error.
  bool number_float(double, const std::string& text) {
    return scalar(fmt::format("floating point `{}`", corvane::to_valid_utf8(std::string_view(text).substr(0, 32))));
  }
  // Fields 2 and 3 are file_size and piece_size. size_known_ lets open() reserve room for the
  // digests when file_size comes before pieces.
  bool number_unsigned(std::uint64_t v) {
    const Target t = target();
    if (t == Target::Field && (field() == 2 || field() == 3)) {
      (field() == 2 ? m_.file_size : m_.piece_size) = v;
      if (field() == 2) size_known_ = true;
      return true;
    }
    return scalar(fmt::format("integer `{}`", v), t);
  }
  bool string(std::string& v) {
    const Target t = target();
    if (t == Target::Field && field() < 2) {
      (field() == 0 ? m_.info_hash : m_.filename) = std::move(v);
      return true;
    }
    if (t == Target::Piece) {
      // Each piece hash becomes a 32-byte digest as soon as it arrives. The error names the hash's
      // zero-based position, which is the number of digests read so far.
      const auto digest = digest_of_hex(v);
      if (!digest) return fail(fmt::format("piece hash {} is not a SHA-256 in lowercase hex", m_.piece_digests.size()));
      if (m_.piece_digests.size() >= kMaxTorrentPieces) {
        return fail(fmt::format("more than {} piece hashes", kMaxTorrentPieces));
      }
      m_.piece_digests.push_back(*digest);
      return true;
    }
    // Announce entries are checked to be strings and then dropped.
    if (t == Target::Announced) return true;  // nobody reads them
    return scalar("string", t);
  }
  bool binary(corvane::JsonValue::binary_t&) { return fail("binary value in a text"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }

  // The count grows per key before the checks, so the second key of the message object is refused
  // before its value is read.
  bool key(std::string& k) {
    Open& o = stack_.back();
    ++o.count;
    switch (o.kind) {
      case Container::Message:
        if (o.count > 1) return fail("invalid length 2, expected an object with one variant key");
        if (k != "Metadata") return fail("expected the variant `Metadata`");
        o.next = Target::Payload;
        return true;
      case Container::Payload:
        // Unknown payload keys are skipped. Bit 0 stands for the one field, metadata, so a second
        // metadata key is a duplicate error.
        if (k != "metadata") {
          o.next = Target::Skipped;
          return true;
        }
        if ((o.seen & 1U) != 0) return fail(detail::duplicate_field(kPayloadRecord, "metadata").message);
        o.seen |= 1U;
        o.next = Target::Metadata;
        return true;
      case Container::Metadata:
        // An unknown key is skipped, and a known key given twice is refused through its seen bit.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
          if (k != kFields[i]) continue;
          if ((o.seen & (1U << i)) != 0) return fail(detail::duplicate_field(kMetadataRecord, kFields[i]).message);
          o.seen |= 1U << i;
          o.field = i;
          o.next = Target::Field;
          return true;
        }
        o.next = Target::Skipped;
        return true;
      default:
        o.next = Target::Skipped;
        return true;
    }
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Drops the parser's leading bracketed tag up to "] ", then cuts the rest to 240 bytes and makes
  // it valid UTF-8. Control bytes become '?', because the message may quote the peer's bytes into
  // a log line.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    std::string text = corvane::to_valid_utf8(what.substr(0, kMaxErrorTextBytes));
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return fail(std::move(text));
  }

  // A recorded error wins. Otherwise both a successful parse and a closed message object (done_)
  // are needed.
  std::expected<TorrentMessage, std::string> result(bool parsed) {
    if (error_) return std::unexpected(std::move(*error_));
    if (!parsed || !done_) return std::unexpected(std::string("invalid JSON text"));
    return TorrentMessage::Metadata{std::move(m_)};
  }

 private:
  std::size_t field() const { return stack_.back().field; }

  // What the value now beginning is, given where it stands.
  Target target() {
    // The outermost value is the message; anything after it has closed is Refused.
    if (stack_.empty()) return done_ ? Target::Refused : Target::Message;
    Open& o = stack_.back();
    // In an object, key() has already chosen the target. In an array, the position chooses and
    // count advances here, so each value must call target() exactly once.
    if (!o.array) return o.next;
    const std::size_t index = o.count++;
    switch (o.kind) {
      // The array form of the payload is [metadata]. A second element fails with invalid length 2.
      case Container::Payload:
        if (index == 0) return Target::Metadata;
        fail(detail::invalid_length(kPayloadRecord, index + 1, 1, 1).message);
        return Target::Refused;
      // Element i of an array-form metadata is kFields[i] and is marked seen, so the seventh
      // element is refused.
      case Container::Metadata:
        if (index < kFields.size()) {
          o.field = index;
          o.seen |= 1U << index;
          return Target::Field;
        }
        fail(detail::invalid_length(kMetadataRecord, index + 1, kFields.size(), kFields.size()).message);
        return Target::Refused;
      case Container::Pieces: return Target::Piece;
      case Container::Announce: return Target::Announced;
      default: return Target::Skipped;
    }
  }

  // Names what the position wanted in type errors. Example: a string given for file_size gives
  // "invalid type: string, expected u64".
  static std::string_view expected_of(Target t, std::size_t field) {
    switch (t) {
      case Target::Message: return "enum TorrentMessage";
      case Target::Payload: return kPayloadRecord;
      case Target::Metadata: return kMetadataRecord;
      case Target::Piece:
      case Target::Announced: return "a string";
      case Target::Field:
        if (field < 2) return "a string";
        if (field < 4) return "u64";
        return "a sequence";
      default: return "nothing more";
    }
  }

  bool scalar(std::string what) { return scalar(std::move(what), target()); }
  // Skipped values pass. Refused fails without a new message, because an error was already
  // recorded or the message has already ended. Anything else is a type error; the empty-stack
  // check keeps field() from reading an empty stack.
  bool scalar(std::string what, Target t) {
    if (t == Target::Skipped) return true;
    if (t == Target::Refused) return false;
    return fail(fmt::format("invalid type: {}, expected {}", what, expected_of(t, stack_.empty() ? 0 : field())));
  }

  // target() runs before the depth check, so an array position is consumed even when the container
  // is then refused.
  bool open(bool array) {
    const Target t = target();
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    Container kind = Container::Skip;
    switch (t) {
      case Target::Message:
        if (array) return fail("invalid type: sequence, expected enum TorrentMessage");
        kind = Container::Message;
        break;
      case Target::Payload: kind = Container::Payload; break;
      case Target::Metadata: kind = Container::Metadata; break;
      case Target::Field:
        // Only pieces and announce may open a container, and only as arrays. An array or object in
        // any other field is a type error, and an object in pieces or announce is too.
        if (field() < kPieces || !array) return scalar(array ? "sequence" : "map", t);
        kind = field() == kPieces ? Container::Pieces : Container::Announce;
        // Reserves space only when file_size arrived first and lies within kMaxTorrentFileSize, so
        // the reservation is bounded by that limit.
        if (kind == Container::Pieces && size_known_ && m_.file_size <= kMaxTorrentFileSize) {
          m_.piece_digests.reserve(piece_count(m_.file_size));
        }
        break;
      case Target::Skipped: break;
      case Target::Refused: return false;
      default: return scalar(array ? "sequence" : "map", t);
    }
    // A Skipped value still gets a Skip record, so its keys and elements are walked and its
    // closing bracket pops the right entry.
    stack_.push_back(Open{kind, array});
    return true;
  }

  bool close() {
    const Open o = stack_.back();
    stack_.pop_back();
    switch (o.kind) {
      case Container::Message:
        // The top-level {} is refused. Closing the message object sets done_, which result()
        // requires.
        if (o.count == 0) return fail("invalid length 0, expected an object with one variant key");
        done_ = true;
        return true;
      case Container::Payload:
        // The array form needs exactly one element; the object form needs the metadata key.
        if (o.array && o.count != 1) return fail(detail::invalid_length(kPayloadRecord, o.count, 1, 1).message);
        if (!o.array && (o.seen & 1U) == 0) return fail(detail::missing_field(kPayloadRecord, "metadata").message);
        return true;
      case Container::Metadata:
        // The array form needs exactly six elements. Then every field must have been seen, which
        // for objects catches any missing key.
        if (o.array && o.count != kFields.size()) {
          return fail(detail::invalid_length(kMetadataRecord, o.count, kFields.size(), kFields.size()).message);
        }
        for (std::size_t i = 0; i < kFields.size(); ++i) {
          if ((o.seen & (1U << i)) == 0) return fail(detail::missing_field(kMetadataRecord, kFields[i]).message);
        }
        return true;
      default: return true;
    }
  }

  // Keeps only the first message, so the earliest cause is the one reported; it always returns
  // false to stop the parser.
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  TorrentMetadata m_;
  std::vector<Open> stack_;
  std::optional<std::string> error_;
  bool size_known_ = false;
  bool done_ = false;
};

}  // namespace

// Exactly 64 characters, two per byte with the high nibble first. Uppercase and any other
// character give nullopt.
std::optional<Sha256Digest> digest_of_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    unsigned v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // An even i stores v << 4 and an odd i ORs in v. Example: "a1" gives 0xa0 and then 0xa1.
    digest[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : digest[i / 2] | v);
  }
  return digest;
}

std::expected<TorrentMessage, std::string> read_compact_metadata(std::span<const std::string_view> parts) {
  // As for every text we read: no byte order mark, and no raw NUL, which
  // the parser would take for the end of the input.
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    // Only the first byte of the first non-empty part is checked: 0xEF begins a UTF-8 byte order
    // mark.
    if (part.front() == '\xEF') return std::unexpected(std::string("parse error at line 1, column 1: expected a value"));
    break;
  }
  for (const std::string_view part : parts) {
    if (std::memchr(part.data(), '\0', part.size()) != nullptr) return std::unexpected(std::string("NUL byte"));
  }
  MetadataEvents events;
  // With strict set, the parser needs the whole input to be one value, so anything after it is a
  // parse error reported through parse_error.
  const bool parsed =
      corvane::JsonValue::sax_parse(PartsIterator(parts, 0), PartsIterator(parts, parts.size()), &events,
                                    corvane::JsonValue::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return events.result(parsed);
}

// Wraps the single text as a one-part span.
std::expected<TorrentMessage, std::string> read_compact_metadata(std::string_view text) {
  const std::array<std::string_view, 1> parts = {text};
  return read_compact_metadata(parts);
}

}  // namespace torrent
