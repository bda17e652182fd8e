#pragma once

// The JSON forms of the torrent messages. Pure text in, text out: no I/O, so
// the decoder can be fuzzed on its own.
//
// A variant with fields is an object with the variant's name as its only key,
// the fields inside (object or array form); `ListFiles` is the bare string
// "ListFiles" (the object {"ListFiles":null} reads too). Piece data is an
// array of decimal byte values, never a string.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.h"
#include "torrent/message.h"

namespace torrent {

namespace json = corvane::json;

constexpr auto json_record(std::type_identity<TorrentMetadata>) {
  return json::record(
      "struct TorrentMetadata", json::field("info_hash", &TorrentMetadata::info_hash),
      json::field("filename", &TorrentMetadata::filename), json::field("file_size", &TorrentMetadata::file_size),
      json::field("piece_size", &TorrentMetadata::piece_size), json::field("pieces", &TorrentMetadata::pieces),
      json::field("announce", &TorrentMetadata::announce));
}

constexpr auto json_record(std::type_identity<TorrentFileInfo>) {
  return json::record("struct TorrentFileInfo", json::field("info_hash", &TorrentFileInfo::info_hash),
                      json::field("filename", &TorrentFileInfo::filename), json::field("size", &TorrentFileInfo::size));
}

// Found by argument-dependent lookup, so beside the variant types.
namespace wire {

constexpr auto json_record(std::type_identity<TorrentMessage::RequestPiece>) {
  using V = TorrentMessage::RequestPiece;
  return json::record("struct variant TorrentMessage::RequestPiece", json::field("info_hash", &V::info_hash),
                      json::field("piece_index", &V::piece_index));
}

constexpr auto json_record(std::type_identity<TorrentMessage::PieceData>) {
  using V = TorrentMessage::PieceData;
  return json::record("struct variant TorrentMessage::PieceData", json::field("info_hash", &V::info_hash),
                      json::field("piece_index", &V::piece_index), json::field("data", &V::data));
}

constexpr auto json_record(std::type_identity<TorrentMessage::RequestMetadata>) {
  using V = TorrentMessage::RequestMetadata;
  return json::record("struct variant TorrentMessage::RequestMetadata", json::field("info_hash", &V::info_hash));
}

constexpr auto json_record(std::type_identity<TorrentMessage::Metadata>) {
  using V = TorrentMessage::Metadata;
  return json::record("struct variant TorrentMessage::Metadata", json::field("metadata", &V::metadata));
}

constexpr auto json_record(std::type_identity<TorrentMessage::FileList>) {
  using V = TorrentMessage::FileList;
  return json::record("struct variant TorrentMessage::FileList", json::field("files", &V::files));
}

}  // namespace wire

json::Status json_read(json::Node node, TorrentMessage& out);
void json_write(std::string& out, const TorrentMessage& message);

// Reads one complete JSON text as a message, by the protocol's acceptance
// rules (object or array forms, unknown keys skipped, duplicates refused).
// The error is the JSON reader's message. The compact form of a piece
// request or a piece is read by the fast reader (hot_message_json.h), any
// other text by the general one.
std::expected<TorrentMessage, std::string> parse_torrent_message(std::string_view text);

// The general reader alone: what the fast reader must agree with.
std::expected<TorrentMessage, std::string> parse_torrent_message_general(std::string_view text);

// parse_torrent_message, then check_torrent_message: what a peer's bytes must
// pass before anything acts on them.
std::expected<TorrentMessage, std::string> decode_torrent_message(std::string_view text);

// Compact JSON, keys in field order; piece requests and pieces through the
// fast writer, which gives the same bytes.
std::string write_torrent_message(const TorrentMessage& message);

// The general writer alone: what the fast writer must agree with.
std::string write_torrent_message_general(const TorrentMessage& message);

}  // namespace torrent
