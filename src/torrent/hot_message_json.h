#pragma once

// A fast path for the two messages that carry a download: `RequestPiece` and
// `PieceData`. The general reader builds a JSON tree with one node per byte
// of piece data, which costs far more than moving the bytes; these read and
// write the exact compact form the general writer produces, and nothing else.
//
// Reading takes only texts in that exact form (keys in field order, no
// whitespace, an info hash of printable ASCII without escapes, numbers in
// plain decimal) and returns nothing for any other text, which then goes to
// the general reader: whatever the fast reader accepts, the general one
// accepts as the same message. Writing produces byte for byte what the
// general writer produces.

#include <optional>
#include <string>
#include <string_view>

#include "torrent/message.h"

namespace torrent {

// The message, when `text` is the compact form of a `RequestPiece` or a
// `PieceData`; nothing otherwise (which says nothing about its validity).
std::optional<TorrentMessage> read_hot_message(std::string_view text);

// Appends the compact form of a `RequestPiece` or `PieceData` to `out` and
// returns true; returns false, appending nothing, for the other variants.
bool write_hot_message(std::string& out, const TorrentMessage& message);

}  // namespace torrent
