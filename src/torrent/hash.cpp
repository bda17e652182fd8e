/*
 * Implements the protocol's hashing with GnuTLS SHA-256 rendered as lowercase hex. The hash names
 * one piece's bytes or, when fed the file name and size, a whole file. piece_count and
 * piece_length cut a size into TORRENT_PIECE_SIZE pieces, and piece_hashes walks content by the
 * same cut, stopping at the first hashing failure.
 */
#include "torrent/hash.h"

#include <gnutls/crypto.h>

#include <algorithm>

namespace torrent {

std::string_view to_string(HashError error) {
  switch (error) {
    case HashError::Unavailable:
      return "SHA-256 is unavailable";
  }
  // Reached only for a value outside the enumerators, such as one made by casting an integer.
  return "SHA-256 is unavailable";
}

std::expected<Sha256Digest, HashError> sha256(std::span<const std::uint8_t> bytes) {
  // GnuTLS dispatches to the processor's SHA instructions where present,
  // several times faster than portable code on large files.
  Sha256Digest digest{};
  // GnuTLS reports failure with a negative code, and every such code maps to the single
  // Unavailable error.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) < 0) {
    return std::unexpected(HashError::Unavailable);
  }
  return digest;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<std::string, HashError> piece_hash(std::span<const std::uint8_t> piece) {
  auto digest = sha256(piece);
  if (!digest) return std::unexpected(digest.error());
  return to_lower_hex(*digest);
}

std::expected<std::string, HashError> info_hash(std::string_view file_name, std::uint64_t file_size) {
  std::vector<std::uint8_t> input(file_name.begin(), file_name.end());
  // Little-endian: a size of 65536 appends 00 00 01 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(file_size >> (8 * i)));
  return piece_hash(input);
}

std::uint64_t piece_count(std::uint64_t file_size) {
  // Rounds up: 65536 bytes give 1 piece, 65537 give 2, 0 gives 0.
  return file_size / TORRENT_PIECE_SIZE + (file_size % TORRENT_PIECE_SIZE != 0 ? 1 : 0);
}

std::uint64_t piece_length(std::uint64_t file_size, std::uint64_t index) {
  if (index >= piece_count(file_size)) return 0;
  // The index check above keeps index times the piece size within the file size. For 100000 bytes,
  // piece 1 is 100000 - 65536 = 34464 bytes.
  return std::min(TORRENT_PIECE_SIZE, file_size - index * TORRENT_PIECE_SIZE);
}

std::expected<std::vector<std::string>, HashError> piece_hashes(std::span<const std::uint8_t> content) {
  std::vector<std::string> out;
  out.reserve(piece_count(content.size()));
  for (std::size_t offset = 0; offset < content.size(); offset += TORRENT_PIECE_SIZE) {
    auto hash = piece_hash(content.subspan(offset, std::min<std::size_t>(TORRENT_PIECE_SIZE, content.size() - offset)));
    // Hashes computed before a failure are discarded.
    if (!hash) return std::unexpected(hash.error());
    out.push_back(std::move(*hash));
  }
  return out;
}

}  // namespace torrent
