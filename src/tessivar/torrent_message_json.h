#pragma once

// The JSON forms of the torrent messages. Pure text in, text out: no I/O, so
// the decoder can be fuzzed on its own.

#include <expected>
#include <string>
#include <string_view>

#include "tessivar/torrent_message.h"

namespace tessivar {

// Reads one complete JSON text as a message, by the protocol's acceptance
// rules (object or array forms, unknown keys skipped, duplicates refused).
// The error is the JSON reader's message.
std::expected<TorrentMessage, std::string> parse_torrent_message(std::string_view text);

// parse_torrent_message, then check_torrent_message: what a peer's bytes must
// pass before anything acts on them.
std::expected<TorrentMessage, std::string> decode_torrent_message(std::string_view text);

// Compact JSON; `ListFiles` as the bare string "ListFiles", piece data as an
// array of decimal byte values.
std::string write_torrent_message(const TorrentMessage& message);

}  // namespace tessivar
