/*
 * Applies the protocol's size limits in two places. torrent_response_cap picks a buffer cap from
 * the first bytes of a response by its leading variant key. check_torrent_message refuses decoded
 * messages whose numbers cannot describe a real piece or file.
 */
#include "torrent/limits.h"

#include <fmt/format.h>

namespace torrent {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view leading_key(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  // Only a text whose first non-space character opens an object has a leading key; anything else
  // gives an empty view.
  if (i == text.size() || text[i] != '{') return {};
  ++i;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size() || text[i] != '"') return {};
  const std::size_t start = ++i;
  while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
  if (i == text.size() || text[i] != '"') return {};
  return text.substr(start, i - start);
}

// Works on an incomplete prefix too. Until the key's closing quote has arrived the key is empty,
// and the piece cap applies.
std::size_t torrent_response_cap(std::string_view prefix) {
  const std::string_view key = leading_key(prefix);
  if (key == "Metadata") return kMaxMetadataMessageBytes;
  if (key == "FileList") return kMaxFileListMessageBytes;
  return kMaxPieceMessageBytes;
}

std::expected<void, std::string> check_torrent_message(const TorrentMessage& message) {
  if (const auto* piece = message.get_if<TorrentMessage::PieceData>()) {
    if (piece->data.size() > TORRENT_PIECE_SIZE) {
      return std::unexpected(
          fmt::format("piece data of {} bytes exceeds the piece size {}", piece->data.size(), TORRENT_PIECE_SIZE));
    }
  } else if (const auto* meta = message.get_if<TorrentMessage::Metadata>()) {
    const TorrentMetadata& m = meta->metadata;
    if (m.piece_size != TORRENT_PIECE_SIZE) {
      return std::unexpected(fmt::format("piece size {} is not {}", m.piece_size, TORRENT_PIECE_SIZE));
    }
    if (m.file_size > kMaxTorrentFileSize) {
      return std::unexpected(
          fmt::format("file size {} exceeds the limit of {} bytes", m.file_size, kMaxTorrentFileSize));
    }
    // Runs after the file size check, so the piece count compared here is at most
    // kMaxTorrentPieces.
    if (m.piece_hash_count() != piece_count(m.file_size)) {
      return std::unexpected(fmt::format("{} piece hashes listed for a file of {} bytes, which has {} pieces",
                                         m.piece_hash_count(), m.file_size, piece_count(m.file_size)));
    }
  }
  return {};
}

}  // namespace torrent
