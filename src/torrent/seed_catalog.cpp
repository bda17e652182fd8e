#include "torrent/seed_catalog.h"

namespace torrent {

TorrentMetadata seeded_metadata(const TorrentFileInfo& info, const FilePieceHashes& hashes) {
  return TorrentMetadata{
      .info_hash = info.info_hash,
      .filename = info.filename,
      .file_size = info.size,
      .piece_size = TORRENT_PIECE_SIZE,
      .pieces = hashes.hex(),
      .announce = {},
  };
}

void SeedCatalog::add(SeededFile file, std::shared_ptr<const FilePieceHashes> hashes) {
  std::string key = file.info.info_hash;
  auto entry = std::make_shared<Entry>(std::move(file));
  entry->cached = std::move(hashes);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

const SeededFile* SeedCatalog::find(const std::string& info_hash) const {
  const auto it = entries_.find(info_hash);
  return it == entries_.end() ? nullptr : &it->second->file;
}

std::vector<TorrentFileInfo> SeedCatalog::list_files() const {
  std::vector<TorrentFileInfo> out;
  out.reserve(entries_.size());
  for (const auto& [hash, entry] : entries_) out.push_back(entry->file.info);
  return out;
}

std::shared_ptr<const FilePieceHashes> SeedCatalog::fresh(Entry& entry) {
  // Called with entry.mutex held. One stat: cheap enough for any thread.
  if (!entry.cached) return nullptr;
  const auto now = file_stamp(entry.file.path);
  if (!now || *now != entry.cached->stamp) return nullptr;
  return entry.cached;
}

std::optional<TorrentMetadata> SeedCatalog::cached_metadata(const std::string& info_hash) const {
  const auto it = entries_.find(info_hash);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = *it->second;
  std::shared_ptr<const FilePieceHashes> hashes;
  {
    std::lock_guard lock(entry.mutex);
    hashes = fresh(entry);
  }
  if (!hashes) return std::nullopt;
  return seeded_metadata(entry.file.info, *hashes);
}

void SeedCatalog::metadata(const std::string& info_hash, MetadataDone done) {
  const auto it = entries_.find(info_hash);
  if (it == entries_.end()) return done(std::nullopt);
  const std::shared_ptr<Entry>& entry = it->second;
  std::shared_ptr<const FilePieceHashes> hashes;
  {
    std::lock_guard lock(entry->mutex);
    hashes = fresh(*entry);
    if (!hashes) {
      entry->waiting.push_back(std::move(done));
      if (entry->hashing) return;
      entry->hashing = true;
    }
  }
  if (hashes) return done(seeded_metadata(entry->file.info, *hashes));
  start_hashing(entry);
}

void SeedCatalog::start_hashing(const std::shared_ptr<Entry>& entry) {
  hash_file_pieces(pool_, entry->file.path, [entry](HashesResult result) {
    std::vector<MetadataDone> waiting;
    {
      std::lock_guard lock(entry->mutex);
      entry->hashing = false;
      if (result) entry->cached = *result;
      waiting.swap(entry->waiting);
    }
    std::optional<TorrentMetadata> metadata;
    if (result) metadata = seeded_metadata(entry->file.info, **result);
    for (auto& done : waiting) done(metadata);
  });
}

std::optional<std::vector<std::uint8_t>> SeedCatalog::read_piece(const std::string& info_hash,
                                                                  std::uint64_t index) const {
  const SeededFile* file = find(info_hash);
  if (file == nullptr) return std::nullopt;
  return read_file_piece(file->path, index);
}

void SeedCatalog::read_piece(const std::string& info_hash, std::uint64_t index, PieceDone done) const {
  const SeededFile* file = find(info_hash);
  if (file == nullptr) return done(std::nullopt);
  // The path is copied: the task may outlive this catalog.
  HashingPool::readers().post(
      [path = file->path, index, done = std::move(done)]() mutable { done(read_file_piece(path, index)); });
}

}  // namespace torrent
