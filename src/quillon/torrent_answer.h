#pragma once

// What the file-seeding server answers to one "/torrent/1.0" request, as a
// pure function of the table, so that every case can be checked without a
// network.

#include <optional>
#include <string>
#include <vector>

#include "quillon/file_table.h"
#include "torrent/message.h"

namespace quillon {

struct TorrentAnswer {
  // The "[TORRENT] 📥 ..." line; none for a message that is no request.
  std::optional<std::string> request_line;
  // Lines that follow it: what looking at the file found (changed, gone)
  // and why a request gets no data.
  std::vector<std::string> lines;
  // None: the request is left without a response, unless
  // `metadata_pending` says the answer comes once the file is hashed.
  std::optional<torrent::TorrentMessage> answer;
  // A metadata request for a known file whose content changed since it was
  // hashed: the answer is made by the table's hashing, not here.
  bool metadata_pending = false;
  // A piece request within a known file, left for the caller to read (with
  // PieceReading::Deferred).
  bool piece_pending = false;
};

// Whether a piece is read from disk at once or left to the caller, who
// reads it off the event loop.
enum class PieceReading { Now, Deferred };

// Pieces are read from disk, metadata and the file list come as copies out
// of the table, each file looked at on disk first. An unknown info hash, one
// whose file is gone or now has another size, a piece index past the last
// piece, an unreadable file and a response variant sent as a request get no
// answer.
TorrentAnswer answer_torrent_request(const Quillon& table, const torrent::TorrentMessage& request,
                                     PieceReading reading = PieceReading::Now);

// The debug form of a message: PieceData { info_hash: "...", piece_index: 3,
// data: [1, 2] }, nested records under their own names, texts quoted and
// escaped, ListFiles bare.
std::string debug_text(const torrent::TorrentMessage& message);

}  // namespace quillon
