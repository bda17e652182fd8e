/*
 * Reads and writes TorrentMessage as JSON, where a bare string names the unit variant and an
 * object with a single key names a variant and holds its payload. json_read turns the key into an
 * index in kVariantNames, and read_variant passes that index to read_payload for the one
 * alternative it names. json_write writes the name wrapper around the payload; a compact Metadata
 * is first turned back into hex strings. The top-level parse and write functions try the fast
 * reader or writer first and fall back to the general JSON path.
 */
#include "torrent/message_json.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "torrent/hot_message_json.h"
#include "torrent/limits.h"

namespace torrent {
namespace {

// In the order of TorrentMessage::Variant; rejections list them so.
constexpr std::array<std::string_view, 6> kVariantNames = {"RequestPiece", "PieceData", "RequestMetadata",
                                                           "Metadata",     "ListFiles", "FileList"};
// json_read and json_write both rely on this index to treat ListFiles as the unit variant; the
// static_assert ties it to the variant's order.
constexpr std::size_t kListFilesIndex = 4;
static_assert(
    std::is_same_v<std::variant_alternative_t<kListFilesIndex, TorrentMessage::Variant>, TorrentMessage::ListFiles>);

// Returns kVariantNames.size() (6) when no name matches, and callers test against that. Matching
// is exact and case-sensitive.
std::size_t variant_index(std::string_view name) {
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == name) return i;
  }
  return kVariantNames.size();
}

json::Error unknown_variant(std::string_view name) {
  // A peer's text: only its beginning goes into the error.
  constexpr std::size_t kShown = 64;
  return json::detail::invalid_value(
      fmt::format("unknown variant `{}`, expected one of {}", name.substr(0, kShown),
                  json::detail::enum_names_text(kVariantNames.data(), kVariantNames.size())));
}

// Reads into a fresh alternative first and assigns only on success, so a payload that fails to
// read leaves `out` unchanged.
template <std::size_t I>
json::Status read_payload(json::Node node, TorrentMessage& out) {
  using V = std::variant_alternative_t<I, TorrentMessage::Variant>;
  V payload{};
  if (auto r = json::read_value(node, payload); !r) return r;
  out = std::move(payload);
  return {};
}

// Indices 0–3 and 5 carry fields. Index 4, ListFiles, falls through to the null check, so
// {"ListFiles":null} reads as ListFiles while {"ListFiles":{}} is refused as an invalid type.
json::Status read_variant(std::size_t index, json::Node node, TorrentMessage& out) {
  switch (index) {
    case 0:
      return read_payload<0>(node, out);
    case 1:
      return read_payload<1>(node, out);
    case 2:
      return read_payload<2>(node, out);
    case 3:
      return read_payload<3>(node, out);
    case 5:
      return read_payload<5>(node, out);
    default:
      break;
  }
  if (!node.value().is_null()) return std::unexpected(json::detail::invalid_type(node.value(), "unit variant"));
  out = TorrentMessage::ListFiles{};
  return {};
}

}  // namespace

json::Status json_read(json::Node node, TorrentMessage& out) {
  corvane::JsonValue& value = node.value();
  // A bare string is accepted only for ListFiles. A known struct variant alone, such as
  // "Metadata", is an invalid-type error, and any other string is reported as an unknown variant.
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    const std::size_t index = variant_index(name);
    if (index == kListFilesIndex) {
      out = TorrentMessage::ListFiles{};
      return {};
    }
    if (index < kVariantNames.size()) {
      return std::unexpected(
          json::Error{json::ErrorKind::InvalidType, "invalid type: unit variant, expected struct variant"});
    }
    return std::unexpected(unknown_variant(name));
  }
  if (value.is_object()) {
    auto& members = value.get_ref<corvane::JsonValue::object_t&>();
    // Refuses {} and objects with two or more keys, and also the single key when node.repeated
    // reports it as given more than once.
    if (members.size() != 1 || node.repeated(members.begin()->first)) {
      return std::unexpected(
          json::Error{json::ErrorKind::InvalidLength,
                      fmt::format("invalid length {}, expected an object with one variant key", members.size())});
    }
    auto& [name, payload] = *members.begin();
    const std::size_t index = variant_index(name);
    if (index == kVariantNames.size()) return std::unexpected(unknown_variant(name));
    return read_variant(index, node.child(payload), out);
  }
  return std::unexpected(json::detail::invalid_type(value, "enum TorrentMessage"));
}

void json_write(std::string& out, const TorrentMessage& message) {
  if (message.get_if<TorrentMessage::ListFiles>() != nullptr) {
    json::append_string(out, kVariantNames[kListFilesIndex]);
    return;
  }
  // A Metadata read by read_compact_metadata holds digests. It is copied with each digest appended
  // to `pieces` as lowercase hex, then written again. The copy has no digests, so the recursion
  // goes only one level deep.
  if (const auto* meta = message.get_if<TorrentMessage::Metadata>(); meta && !meta->metadata.piece_digests.empty()) {
    // The downloading side's compact form goes out as the text it came as.
    TorrentMessage::Metadata text = *meta;
    text.metadata.piece_digests.clear();
    text.metadata.pieces.reserve(text.metadata.pieces.size() + meta->metadata.piece_digests.size());
    for (const Sha256Digest& d : meta->metadata.piece_digests) text.metadata.pieces.push_back(to_lower_hex(d));
    json_write(out, TorrentMessage(std::move(text)));
    return;
  }
  // ListFiles has already returned, so this always writes the {"Name":payload} form, e.g.
  // {"RequestMetadata":{...}}.
  out.push_back('{');
  json::append_string(out, kVariantNames[message.value.index()]);
  out.push_back(':');
  std::visit(
      [&out](const auto& payload) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(payload)>, TorrentMessage::ListFiles>) {
          json::write_value(out, payload);
        }
      },
      message.value);
  out.push_back('}');
}

std::expected<TorrentMessage, std::string> parse_torrent_message(std::string_view text) {
  // When the fast reader does not handle a text, the general reader decides, so every error
  // message comes from the general reader.
  if (auto hot = read_hot_message(text)) return std::move(*hot);
  return parse_torrent_message_general(text);
}

std::expected<TorrentMessage, std::string> parse_torrent_message_general(std::string_view text) {
  auto message = json::read<TorrentMessage>(text);
  if (!message) return std::unexpected(std::move(message.error().message));
  return std::move(*message);
}

std::expected<TorrentMessage, std::string> decode_torrent_message(std::string_view text) {
  auto message = parse_torrent_message(text);
  if (!message) return message;
  // A message that parses but fails check_torrent_message is refused with that check's error.
  if (auto plausible = check_torrent_message(*message); !plausible) return std::unexpected(plausible.error());
  return message;
}

std::string write_torrent_message(const TorrentMessage& message) {
  std::string out;
  // When the fast writer declines, `out` is dropped and the general writer builds the whole text.
  if (write_hot_message(out, message)) return out;
  return json::write(message);
}

std::string write_torrent_message_general(const TorrentMessage& message) { return json::write(message); }

}  // namespace torrent
