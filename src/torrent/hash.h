#pragma once

// The two hash rules of the file transfer protocol, shared by the shard node
// and the file-seeding server so that both name and check files identically.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torrent {

// Piece length of "/torrent/1.0": files are cut, served and hashed in pieces
// of this size, the last piece shorter.
inline constexpr std::uint64_t TORRENT_PIECE_SIZE = 65536;

using Sha256Digest = std::array<std::uint8_t, 32>;

enum class HashError {
  Unavailable,  // the crypto library refused to compute SHA-256
};

std::string_view to_string(HashError error);

std::expected<Sha256Digest, HashError> sha256(std::span<const std::uint8_t> bytes);

std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// Lowercase hex SHA-256 of one piece's bytes.
std::expected<std::string, HashError> piece_hash(std::span<const std::uint8_t> piece);

// Lowercase hex SHA-256 of the name's bytes followed by the size as 8
// little-endian bytes. The content never enters it: two files of equal name
// and size share an info hash wherever they live.
std::expected<std::string, HashError> info_hash(std::string_view file_name, std::uint64_t file_size);

// Number of pieces of a file of this size: 0 for an empty file.
std::uint64_t piece_count(std::uint64_t file_size);

// Length of piece `index` of a file of this size; 0 past the last piece.
std::uint64_t piece_length(std::uint64_t file_size, std::uint64_t index);

// Piece hashes of a whole content, by ascending piece index.
std::expected<std::vector<std::string>, HashError> piece_hashes(std::span<const std::uint8_t> content);

}  // namespace torrent

template <>
struct fmt::formatter<torrent::HashError> : fmt::formatter<std::string_view> {
  auto format(torrent::HashError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(torrent::to_string(e), ctx);
  }
};
