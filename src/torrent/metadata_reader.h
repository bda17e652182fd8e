#pragma once

// The downloading side's reader of a `Metadata` answer. The general reader
// builds a JSON tree first: for the largest file the protocol describes
// (2^21 pieces, 142 MB of JSON) that tree and the strings taken from it cost
// about five times the text. This one reads the text's events as they come
// and keeps each piece hash as its 32-byte digest, so the result is about
// half the size of the text and nothing else is built beside it.
//
// It takes what the general reader takes for a `Metadata` message (object or
// array forms, fields in any order, unknown keys skipped, whitespace, string
// escapes) and refuses what it refuses, with one addition: a piece hash that
// is not 64 lowercase hexadecimal characters, which no downloader could use,
// is refused here rather than later. The `announce` list, which nobody
// fills or reads, is checked for its type and dropped.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torrent/message.h"

namespace torrent {

// Reads the text held in `parts`, one after another, as a `Metadata`
// message whose piece hashes end up in `piece_digests` (and `pieces` stays
// empty). The error is the reason, for a log line.
std::expected<TorrentMessage, std::string> read_compact_metadata(std::span<const std::string_view> parts);

// The same for a text in one piece.
std::expected<TorrentMessage, std::string> read_compact_metadata(std::string_view text);

// A 64-character lowercase hexadecimal SHA-256 as its digest.
std::optional<Sha256Digest> digest_of_hex(std::string_view text);

}  // namespace torrent
