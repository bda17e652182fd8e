#pragma once

// The files a program seeds: where each one really is on disk and how the
// wire describes it now. Both torrent programs answer "/torrent/1.0" requests
// from one of these.
//
// A file is described by what it is when it is asked for: before metadata or
// a piece goes out (and before every listing) the file is looked at on disk,
// one stat, and described again when its size, modification time or identity
// changed. Name and size make the info hash, so a new size is a new info
// hash: the listing names the new one, and a request for the old one gets no
// data and a line that says what became of the file. A file that is gone is
// no longer listed and its requests get no data and a line; one that comes
// back is offered again.
//
// Everything given out under one info hash comes from one state of the file:
// piece hashes are cached for the state they describe, and a piece is served
// only when the file was in the described state while it was read. Hashing
// runs on the hashing pool, never on the caller's thread; requests that
// arrive while a file is hashed wait for that same hashing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torrent/hashing_pool.h"
#include "torrent/message.h"
#include "torrent/piece_hashing.h"

namespace torrent {

struct SeededFile {
  // The path as listed (its bytes may not be UTF-8): the file is opened by
  // this, never by the wire name.
  std::filesystem::path path;
  // The wire name (lossy UTF-8), the size described, and the info hash of
  // both.
  TorrentFileInfo info;
};

// The `Metadata` of a seeded file: its name and size with the piece hashes
// of its content.
TorrentMetadata seeded_metadata(const TorrentFileInfo& info, const FilePieceHashes& hashes);

class SeedCatalog {
 public:
  using MetadataDone = std::move_only_function<void(std::optional<TorrentMetadata>)>;
  using PieceDone = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;
  // Lines for a caller that prints a line of its own first; where none is
  // given, the catalog prints them.
  using Notes = std::vector<std::string>;

  explicit SeedCatalog(HashingPool& pool = HashingPool::shared());
  ~SeedCatalog();
  SeedCatalog(const SeedCatalog&) = delete;
  SeedCatalog& operator=(const SeedCatalog&) = delete;

  // Filling happens before the catalog is shared. A file under an info hash
  // already present replaces it. `hashes`, when given, seeds the cache.
  void add(SeededFile file, std::shared_ptr<const FilePieceHashes> hashes = nullptr);

  // The file offered under exactly this info hash, as last described; the
  // disk is not looked at.
  std::shared_ptr<const SeededFile> find(const std::string& info_hash) const;
  // Files offered, as last described.
  std::size_t size() const;
  // The wire entries as last described, in the order the files were added.
  std::vector<TorrentFileInfo> list_files() const;
  // The same after looking at every file on disk: what is served now.
  std::vector<TorrentFileInfo> list_files_now(Notes* notes = nullptr);
  // Counts the changes to what is offered (a new info hash, a file gone or
  // back): a listing taken at an equal count is still current.
  std::uint64_t changes() const;

  // The wire entry of the file offered under `info_hash` as it is now;
  // nothing when no file is, with a line when a file was.
  std::optional<TorrentFileInfo> offered_now(const std::string& info_hash, Notes* notes = nullptr);

  // The metadata from the cache when the file is still in the state hashed;
  // nothing otherwise.
  std::optional<TorrentMetadata> cached_metadata(const std::string& info_hash, Notes* notes = nullptr);

  // Calls `done` with the metadata of the file as it is now: at once, on this
  // thread, from a fresh cache; otherwise on a hashing thread once it is
  // hashed. Nothing for an unknown info hash, a file that is gone or has
  // another info hash now, or one that cannot be read.
  void metadata(const std::string& info_hash, MetadataDone done);

  // Piece `index` read from disk now; nothing for an unknown or outdated info
  // hash, an unreadable file or a piece past its end.
  std::optional<std::vector<std::uint8_t>> read_piece(const std::string& info_hash, std::uint64_t index,
                                                      Notes* notes = nullptr);

  // The same, read on a thread of the piece-reading pool, which then calls
  // `done`: an event loop serving many pieces never waits for the disk.
  // What is not offered is answered at once, on this thread.
  void read_piece(const std::string& info_hash, std::uint64_t index, PieceDone done);

  struct State;

 private:
  // Shared with the pools' tasks, which may outlive the catalog.
  std::shared_ptr<State> state_;
};

}  // namespace torrent
