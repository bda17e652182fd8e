#pragma once

// Bounds on what a peer may make us buffer or believe over "/torrent/1.0".
// Every message is held whole in memory, so each kind gets its own cap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "torrent/hash.h"
#include "torrent/message.h"

namespace torrent {

// Largest file the protocol will describe or fetch: 2^21 pieces, 128 GiB.
inline constexpr std::uint64_t kMaxTorrentPieces = std::uint64_t{1} << 21;
inline constexpr std::uint64_t kMaxTorrentFileSize = kMaxTorrentPieces * TORRENT_PIECE_SIZE;

// The three requests are a few dozen bytes each.
inline constexpr std::size_t kMaxTorrentRequestBytes = 16 * 1024;
// A full piece's data array is at most 262,145 bytes of JSON; the rest leaves
// room for the echoed request fields and whitespace.
inline constexpr std::size_t kMaxPieceMessageBytes = 512 * 1024;
// Each piece hash costs 67 bytes ("<64 hex>",) in a `Metadata`.
inline constexpr std::size_t kMaxMetadataMessageBytes = kMaxTorrentPieces * 68 + 64 * 1024;
inline constexpr std::size_t kMaxFileListMessageBytes = 16 * 1024 * 1024;

// All answers larger than a piece being read at once, over every exchange
// of the process, counted as they grow: a metadata text with the digests
// taken from it (half again its size), a file list at five times its text
// (the general reader's tree). Room for two of the largest metadata answers;
// an answer that would grow past it is refused as invalid data (the others
// go on) and the downloader asks again after a pause. Pieces, which are most
// of the traffic, are bounded per exchange and not counted here.
inline constexpr std::size_t kLargeAnswersBytes = 3 * kMaxMetadataMessageBytes;

// The leading variant key of a message text, when it stands unescaped.
std::string_view leading_key(std::string_view text);

// The cap that applies to a response whose text starts with `prefix`:
// only a `Metadata` or a `FileList` may grow past kMaxPieceMessageBytes, and
// those are recognised by their leading variant key.
std::size_t torrent_response_cap(std::string_view prefix);

// Refuses a well-formed message whose numbers cannot describe a real piece or
// file: piece data longer than one piece, metadata with another piece size, a
// file above kMaxTorrentFileSize, or a piece list whose length does not match
// the file size. Returns the reason.
std::expected<void, std::string> check_torrent_message(const TorrentMessage& message);

}  // namespace torrent
