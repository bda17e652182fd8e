#pragma once

// Piece hashes of a file on disk, computed on the hashing pool: the pieces are
// shared out among the workers, each reading its pieces by offset into a
// buffer of its own, so a file of any size is hashed on every core with a few
// megabytes of memory.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "torrent/hash.h"
#include "torrent/hashing_pool.h"

namespace torrent {

// What says that a file is still the one that was hashed: a file rewritten,
// replaced, grown or cut changes at least one of these.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (symbolic links followed); an error
// for anything else.
std::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path);

FileStamp stamp_of(const struct stat& st);

struct FilePieceHashes {
  FileStamp stamp;  // of the content the digests describe
  std::vector<Sha256Digest> pieces;

  // Lowercase hex, as `Metadata` carries them.
  std::vector<std::string> hex() const;
};

using HashesResult = std::expected<std::shared_ptr<const FilePieceHashes>, std::error_code>;
using HashesDone = std::move_only_function<void(HashesResult)>;

// Hashes the regular file at `path` on `pool` and calls `done` on a pool
// thread. A file that changes while it is hashed is hashed again (a few
// times at most, then the error is `resource_unavailable_try_again`).
void hash_file_pieces(HashingPool& pool, std::filesystem::path path, HashesDone done);

// The same, waiting for the result. Never call it from a pool thread.
HashesResult hash_file_pieces_now(HashingPool& pool, std::filesystem::path path);

// Piece `index` of the regular file at `path` as it is now: nothing when the
// file cannot be read or the piece starts at or past its end.
std::optional<std::vector<std::uint8_t>> read_file_piece(const std::filesystem::path& path, std::uint64_t index);

// A piece with the state of the file it was read from.
struct StampedPiece {
  FileStamp stamp;
  // None when the piece starts at or past the end of the file.
  std::optional<std::vector<std::uint8_t>> data;
};

// The same, with the file's stamp, which did not change while the piece was
// read (`resource_unavailable_try_again` when it did): a seeder serves the
// bytes only if that is the state it described.
std::expected<StampedPiece, std::error_code> read_stamped_piece(const std::filesystem::path& path,
                                                                std::uint64_t index);

}  // namespace torrent
