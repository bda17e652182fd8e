#pragma once

// The files a program seeds, by info hash: where each one really is on disk,
// how the wire names it, and the cached piece hashes of its content. Both
// torrent programs answer "/torrent/1.0" requests from one of these.
//
// Piece hashes are computed once per content and never on the caller's
// thread: a request for metadata is answered from the cache when the file's
// size, modification time and identity still match, and otherwise once the
// hashing pool has hashed the file again. Requests that arrive while a file
// is being hashed wait for that same hashing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrent/hashing_pool.h"
#include "torrent/message.h"
#include "torrent/piece_hashing.h"

namespace torrent {

struct SeededFile {
  // The path as listed (its bytes may not be UTF-8): the file is opened by
  // this, never by the wire name.
  std::filesystem::path path;
  // The wire name (lossy UTF-8), the size recorded when the file was listed,
  // and the info hash of both.
  TorrentFileInfo info;
};

// The `Metadata` of a seeded file: its recorded name and size with the piece
// hashes of its content.
TorrentMetadata seeded_metadata(const TorrentFileInfo& info, const FilePieceHashes& hashes);

class SeedCatalog {
 public:
  using MetadataDone = std::move_only_function<void(std::optional<TorrentMetadata>)>;
  using PieceDone = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;

  explicit SeedCatalog(HashingPool& pool = HashingPool::shared()) : pool_(pool) {}
  SeedCatalog(const SeedCatalog&) = delete;
  SeedCatalog& operator=(const SeedCatalog&) = delete;

  // Filling happens before the catalog is shared. A file under an info hash
  // already present replaces it. `hashes`, when given, seeds the cache.
  void add(SeededFile file, std::shared_ptr<const FilePieceHashes> hashes = nullptr);

  // Exact, case-sensitive look-up of a full info hash.
  const SeededFile* find(const std::string& info_hash) const;
  std::size_t size() const { return entries_.size(); }

  // The wire entries, in the map's order (the same for every call).
  std::vector<TorrentFileInfo> list_files() const;

  // The metadata from the cache if the file is unchanged since it was hashed
  // (looked up on disk now); nothing otherwise.
  std::optional<TorrentMetadata> cached_metadata(const std::string& info_hash) const;

  // Calls `done` with the metadata of the file as it is now: at once, on this
  // thread, from a fresh cache; otherwise on a hashing thread once it is
  // hashed. Nothing for an unknown info hash or a file that cannot be read.
  void metadata(const std::string& info_hash, MetadataDone done);

  // Piece `index` read from disk now; nothing for an unknown info hash, an
  // unreadable file or a piece past its end.
  std::optional<std::vector<std::uint8_t>> read_piece(const std::string& info_hash, std::uint64_t index) const;

  // The same, read on a thread of the piece-reading pool, which then calls
  // `done`: an event loop serving many pieces never waits for the disk.
  // An unknown info hash is answered at once, on this thread.
  void read_piece(const std::string& info_hash, std::uint64_t index, PieceDone done) const;

 private:
  struct Entry {
    explicit Entry(SeededFile f) : file(std::move(f)) {}
    const SeededFile file;
    std::mutex mutex;
    std::shared_ptr<const FilePieceHashes> cached;
    bool hashing = false;
    std::vector<MetadataDone> waiting;
  };

  static std::shared_ptr<const FilePieceHashes> fresh(Entry& entry);
  void start_hashing(const std::shared_ptr<Entry>& entry);

  HashingPool& pool_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace torrent
