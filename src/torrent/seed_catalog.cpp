/*
 * Keeps the seeded files in one mutex-guarded State that is shared with pool tasks; each Entry
 * pairs a path with its current wire description, the disk stamp that description is for, cached
 * piece hashes and the metadata requests waiting on a hashing. Every request resolves its info
 * hash through the offered map, then the retired map, and looks at the file with one stat, and
 * look and describe retire the old hash and install a new one when the size changes. Metadata
 * comes from cached hashes only while their stamp matches the entry's; otherwise a hashing is
 * started and hashed answers the waiters. Log lines collect under the lock and are printed or
 * handed to Notes after it is released, and callbacks also run unlocked.
 */
#include "torrent/seed_catalog.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "console/console_line.h"
#include "console/log_text.h"
#include "torrent/file_name.h"
#include "torrent/hash.h"
#include "torrent/log_text.h"
#include "torrent/seed_listing.h"

namespace torrent {

namespace fs = std::filesystem;

namespace {

// Old info hashes remembered, so that a request for one is told what became
// of its file; older ones are answered like any unknown hash.
constexpr std::size_t kRetiredKept = 1024;
// Hashings in a row that end with the file changed again before the
// requests waiting for them are given up on.
constexpr int kMaxHashRounds = 3;
// Reads of one piece that find the file changing under them.
constexpr int kMaxReadAttempts = 2;

using Lines = std::vector<std::string>;

// Moves each line into the caller's notes when they are given, and prints it otherwise; either way
// the buffer ends empty.
void deliver(Lines& lines, SeedCatalog::Notes* notes) {
  for (auto& line : lines) {
    if (notes != nullptr) {
      notes->push_back(std::move(line));
    } else {
      corvane::print_line(line);
    }
  }
  lines.clear();
}

}  // namespace

// Callers build this only when the entry is fresh, so the name, the size and the piece hashes all
// come from one state of the file.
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

struct SeedCatalog::State {
  struct Entry {
    explicit Entry(fs::path p) : path(std::move(p)) {}
    const fs::path path;
    // What the file is offered as; null while it is gone.
    std::shared_ptr<const SeededFile> file;
    // The state of the file that `file` describes; none until first looked at.
    std::optional<FileStamp> stamp;
    // Piece hashes together with the stamp they were computed for; they are kept after the file
    // changes but used only while fresh() holds.
    std::shared_ptr<const FilePieceHashes> hashes;
    // Set when a hashing starts and cleared only when hashed ends a round with no one waiting, so
    // one entry never has two hashings at once.
    bool hashing = false;
    // Successful hashings in a row whose result did not match the file; reset once no request
    // waits.
    int hash_rounds = 0;
    // Metadata requests waiting for the hashing, with the info hash asked for.
    std::vector<std::pair<std::string, MetadataDone>> waiting;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  explicit State(HashingPool& p) : pool(p) {}

  HashingPool& pool;
  std::mutex mutex;
  std::vector<EntryPtr> entries;  // in the order added
  // The hashes served now, each mapped to the entry that owns it.
  std::unordered_map<std::string, EntryPtr> offered;
  // Old hashes still pointing at their entry, so that a request for one resolves to it and is told
  // what became of the file.
  std::unordered_map<std::string, EntryPtr> retired;
  std::deque<std::string> retired_order;
  // Bumped when a file gets a new hash, disappears, comes back or cannot be hashed.
  std::uint64_t changes = 0;

  // Everything below runs with `mutex` held.

  bool offers(const EntryPtr& e, const std::string& hash) const {
    // Both checks are needed: the entry must still describe this hash, and the map must point at
    // this entry, because another entry added under the same hash takes the slot over.
    if (!e->file || e->file->info.info_hash != hash) return false;
    const auto it = offered.find(hash);
    return it != offered.end() && it->second == e;
  }

  // Cached hashes count only for the exact stamp the entry holds now, so any change of size,
  // mtime, device or inode makes them stale.
  static bool fresh(const Entry& e) { return e.hashes && e.stamp && e.hashes->stamp == *e.stamp; }

  void retire(const std::string& hash, const EntryPtr& e) {
    // The offered slot is erased only when it belongs to e, so retiring never withdraws another
    // entry that now owns the hash.
    if (const auto it = offered.find(hash); it != offered.end() && it->second == e) offered.erase(it);
    // A hash retired again is reassigned but not queued a second time.
    if (retired.insert_or_assign(hash, e).second) retired_order.push_back(hash);
    // Example: the 1025th distinct retired hash evicts the first one, which from then on is
    // answered like any unknown hash.
    while (retired_order.size() > kRetiredKept) {
      retired.erase(retired_order.front());
      retired_order.pop_front();
    }
  }

  // Looks at the file on disk and brings its description up to date.
  void look(const EntryPtr& e, Lines& lines) {
    // One stat, with symbolic links followed.
    auto seen = seedable_stamp(e->path);
    if (!seen) {
      // Already gone: no second line on later looks.
      if (!e->file) return;
      lines.push_back(fmt::format("[TORRENT] {} is no longer offered: {}", corvane::log_path(e->path), seen.error().reason));
      retire(e->file->info.info_hash, e);
      e->file.reset();
      e->stamp.reset();
      ++changes;
      return;
    }
    // A file with no stamp yet, as after add found none or found a size mismatch, falls through to
    // describe.
    if (e->file && e->stamp == *seen) return;
    describe(e, *seen, lines);
  }

  void describe(const EntryPtr& e, const FileStamp& seen, Lines& lines) {
    const bool looked_before = e->stamp.has_value();
    // The new stamp is recorded first, so fresh() turns false for hashes of the old state even
    // when the info hash stays the same.
    e->stamp = seen;
    // Example: a 4096-byte file rewritten in place at 4096 bytes keeps its info hash and only its
    // stamp changes; grown to 5000 bytes, it takes a new hash below.
    if (e->file && e->file->info.size == seen.size) {
      // Name and size as before: the same info hash, whatever the content.
      if (looked_before) {
        lines.push_back(fmt::format("[TORRENT] {} changed: same size, same hash ({}), new content", corvane::log_path(e->path),
                                    short_hash(e->file->info.info_hash)));
      }
      return;
    }
    // A described file keeps its wire name; a file that comes back after being gone takes its name
    // from the path again, empty when that fails.
    std::string name = e->file ? e->file->info.filename : file_name_text(e->path).value_or(std::string());
    auto hash = info_hash(name, seen.size);
    if (!hash) {
      // Without SHA-256 nothing can be described; the file is not offered.
      if (e->file) retire(e->file->info.info_hash, e);
      e->file.reset();
      e->stamp.reset();
      ++changes;
      return;
    }
    if (e->file) {
      lines.push_back(fmt::format("[TORRENT] {} changed: now {} bytes (hash: {}, was {})", corvane::log_path(e->path), seen.size,
                                  short_hash(*hash), short_hash(e->file->info.info_hash)));
      // The old hash is retired so that requests for it still resolve to this entry and get
      // refusal's line.
      retire(e->file->info.info_hash, e);
    } else {
      lines.push_back(fmt::format("[TORRENT] {} is offered again: {} bytes (hash: {})", corvane::log_path(e->path), seen.size,
                                  short_hash(*hash)));
    }
    // A new SeededFile replaces the old one instead of editing it, so pointers already handed out
    // by find keep the description they had.
    e->file = std::make_shared<const SeededFile>(SeededFile{e->path, TorrentFileInfo{*hash, std::move(name), seen.size}});
    offered.insert_or_assign(*hash, e);
    ++changes;
  }

  // Why a request for `hash`, which named the file of `e`, gets no data.
  static std::string refusal(const std::string& hash, const Entry& e) {
    // With a file set, the entry now offers another hash; without one, the file is gone.
    if (e.file) {
      return fmt::format("[TORRENT] \u2717 No data for {}: {} has changed (now {} bytes, hash: {})", short_hash(hash),
                         corvane::log_path(e.path), e.file->info.size, short_hash(e.file->info.info_hash));
    }
    return fmt::format("[TORRENT] \u2717 No data for {}: {} is gone", short_hash(hash), corvane::log_path(e.path));
  }

  static std::string unreadable(const std::string& hash, const Entry& e, const std::error_code& error) {
    return fmt::format("[TORRENT] \u2717 No data for {}: cannot read {} ({})", short_hash(hash), corvane::log_path(e.path),
                       error.message());
  }

  // The entry a requested info hash names, looked at now, and whether it is
  // still offered under that hash. An unknown hash gets no line.
  std::pair<EntryPtr, bool> resolve(const std::string& hash, Lines& lines) {
    // Offered hashes are tried before retired ones, so a hash that is offered again is served even
    // while an old retirement of it is remembered.
    EntryPtr e;
    if (const auto it = offered.find(hash); it != offered.end()) {
      e = it->second;
    } else if (const auto old = retired.find(hash); old != retired.end()) {
      e = old->second;
    }
    if (!e) return {nullptr, false};
    look(e, lines);
    // The look may have moved the entry to another hash or withdrawn it.
    if (offers(e, hash)) return {e, true};
    lines.push_back(refusal(hash, *e));
    return {e, false};
  }

  std::vector<TorrentFileInfo> listing() const {
    std::vector<TorrentFileInfo> out;
    out.reserve(offered.size());
    // Walks entries, not offered, to keep the order in which files were added; an entry whose hash
    // another entry has taken over is left out.
    for (const auto& e : entries) {
      if (e->file && offers(e, e->file->info.info_hash)) out.push_back(e->file->info);
    }
    return out;
  }
};

namespace {

using State = SeedCatalog::State;

void start_hashing(const std::shared_ptr<State>& state, const State::EntryPtr& e);

// Ends one hashing of `e`: answers the requests it can, and hashes again
// when the file changed meanwhile but is still offered under a waiting hash.
void hashed(const std::shared_ptr<State>& state, const State::EntryPtr& e, HashesResult result) {
  Lines lines;
  std::vector<std::pair<SeedCatalog::MetadataDone, std::optional<TorrentMetadata>>> answers;
  bool again = false;
  {
    std::lock_guard lock(state->mutex);
    // Cleared first, and set again below only when another round is needed.
    e->hashing = false;
    // Looks again, so the result is compared with the file as it is now and not as it was when the
    // hashing started.
    state->look(e, lines);
    // A result is cached only when it describes the current stamp; a stale result is dropped.
    if (result && e->stamp && (*result)->stamp == *e->stamp) e->hashes = *result;
    const bool fresh = State::fresh(*e);
    std::optional<TorrentMetadata> metadata;
    if (fresh) metadata = seeded_metadata(e->file->info, *e->hashes);
    // A failed hashing gives up at once; the increment runs only for a successful one, so the
    // third stale round in a row gives up (rounds 1, 2, 3).
    const bool give_up = !result || ++e->hash_rounds >= kMaxHashRounds;
    std::vector<std::pair<std::string, SeedCatalog::MetadataDone>> still;
    for (auto& [hash, done] : e->waiting) {
      if (!state->offers(e, hash)) {
        lines.push_back(State::refusal(hash, *e));
        answers.emplace_back(std::move(done), std::nullopt);
      } else if (fresh) {
        answers.emplace_back(std::move(done), metadata);
      } else if (give_up) {
        // A final round that succeeded but was stale is reported as try-again, and a failed one
        // carries its own error.
        lines.push_back(State::unreadable(
            hash, *e, result ? std::make_error_code(std::errc::resource_unavailable_try_again) : result.error()));
        answers.emplace_back(std::move(done), std::nullopt);
      } else {
        // Still offered but not yet answerable: waits for the next round.
        still.emplace_back(std::move(hash), std::move(done));
      }
    }
    e->waiting = std::move(still);
    again = !e->waiting.empty();
    // hashing stays true across the restart, so metadata does not start a second hashing
    // meanwhile.
    e->hashing = again;
    if (!again) e->hash_rounds = 0;
  }
  // Printing, restarting and callbacks all happen after the lock is released, and a callback may
  // call into the catalog again.
  deliver(lines, nullptr);
  if (again) start_hashing(state, e);
  for (auto& [done, metadata] : answers) done(std::move(metadata));
}

void start_hashing(const std::shared_ptr<State>& state, const State::EntryPtr& e) {
  // The task holds the State and the entry, so it can finish even after the catalog is destroyed.
  hash_file_pieces(state->pool, e->path,
                   [state, e](HashesResult result) { hashed(state, e, std::move(result)); });
}

// Reads piece `index` of the file offered under `hash`, giving it out only
// if the file was in the described state while it was read.
std::optional<std::vector<std::uint8_t>> read_described(State& state, const State::EntryPtr& e,
                                                        const std::string& hash, std::uint64_t index, Lines& lines) {
  // Each attempt reads the piece without the lock, then checks it under the lock against the entry
  // after a new look; two attempts let a read survive one change of the file.
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    auto piece = read_stamped_piece(e->path, index);
    std::lock_guard lock(state.mutex);
    state.look(e, lines);
    if (!state.offers(e, hash)) {
      lines.push_back(State::refusal(hash, *e));
      return std::nullopt;
    }
    // Data is empty for a piece past the end, which is still a valid answer for the described
    // state.
    if (piece && piece->stamp == *e->stamp) return std::move(piece->data);
    // Either the read succeeded under another stamp, or it reported the file changing while it
    // read; both are worth one more try, while any other error ends at once.
    const bool changing = piece || piece.error() == std::errc::resource_unavailable_try_again;
    if (!changing || attempt + 1 == kMaxReadAttempts) {
      lines.push_back(State::unreadable(
          hash, *e, piece ? std::make_error_code(std::errc::resource_unavailable_try_again) : piece.error()));
      return std::nullopt;
    }
  }
  // Not reached while kMaxReadAttempts is positive, since the last attempt always returns.
  return std::nullopt;
}

}  // namespace

SeedCatalog::SeedCatalog(HashingPool& pool) : state_(std::make_shared<State>(pool)) {}

SeedCatalog::~SeedCatalog() = default;

void SeedCatalog::add(SeededFile file, std::shared_ptr<const FilePieceHashes> hashes) {
  auto e = std::make_shared<State::Entry>(file.path);
  // The state described, when the file still has the size it was listed
  // with; otherwise the first look describes it afresh.
  if (hashes) {
    e->stamp = hashes->stamp;
  } else if (auto stamp = file_stamp(file.path)) {
    e->stamp = *stamp;
  }
  // Example: listed at 1000 bytes but 1200 now, the stamp is cleared, so the first look finds no
  // matching stamp and describes the file under a new hash.
  if (e->stamp && e->stamp->size != file.info.size) e->stamp.reset();
  // Hashes are kept even when the stamp was cleared; fresh() ignores them until the stamps match.
  e->hashes = std::move(hashes);
  std::string key = file.info.info_hash;
  e->file = std::make_shared<const SeededFile>(std::move(file));
  std::lock_guard lock(state_->mutex);
  // An earlier entry under the same hash leaves the listing order, and its map slot is overwritten
  // below.
  if (const auto it = state_->offered.find(key); it != state_->offered.end()) {
    std::erase(state_->entries, it->second);
  }
  state_->offered.insert_or_assign(std::move(key), e);
  state_->entries.push_back(std::move(e));
}

// Reads the map only, without looking at the disk.
std::shared_ptr<const SeededFile> SeedCatalog::find(const std::string& info_hash) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->offered.find(info_hash);
  return it == state_->offered.end() ? nullptr : it->second->file;
}

std::size_t SeedCatalog::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->offered.size();
}

std::vector<TorrentFileInfo> SeedCatalog::list_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->listing();
}

// Every entry is looked at under one lock, so the listing comes from a single pass over the disk.
std::vector<TorrentFileInfo> SeedCatalog::list_files_now(Notes* notes) {
  Lines lines;
  std::vector<TorrentFileInfo> out;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->entries) state_->look(e, lines);
    out = state_->listing();
  }
  deliver(lines, notes);
  return out;
}

std::uint64_t SeedCatalog::changes() const {
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

std::optional<TorrentFileInfo> SeedCatalog::offered_now(const std::string& info_hash, Notes* notes) {
  Lines lines;
  std::optional<TorrentFileInfo> out;
  {
    std::lock_guard lock(state_->mutex);
    const auto [e, current] = state_->resolve(info_hash, lines);
    // A current entry always has its file set, since offers checked it.
    if (current) out = e->file->info;
  }
  deliver(lines, notes);
  return out;
}

std::optional<TorrentMetadata> SeedCatalog::cached_metadata(const std::string& info_hash, Notes* notes) {
  Lines lines;
  std::optional<TorrentMetadata> out;
  {
    std::lock_guard lock(state_->mutex);
    const auto [e, current] = state_->resolve(info_hash, lines);
    if (current && State::fresh(*e)) out = seeded_metadata(e->file->info, *e->hashes);
  }
  deliver(lines, notes);
  return out;
}

void SeedCatalog::metadata(const std::string& info_hash, MetadataDone done) {
  Lines lines;
  std::optional<TorrentMetadata> ready;
  State::EntryPtr entry;
  bool waits = false;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto [e, current] = state_->resolve(info_hash, lines);
    if (current && State::fresh(*e)) {
      ready = seeded_metadata(e->file->info, *e->hashes);
    } else if (current) {
      e->waiting.emplace_back(info_hash, std::move(done));
      waits = true;
      // Only the first request that finds no hashing running starts one; later requests join the
      // waiting list.
      start = !std::exchange(e->hashing, true);
      entry = e;
    }
  }
  // Requests that joined the waiting list are answered later by hashed; every other request,
  // including an unknown hash, gets done here after the lock is released.
  deliver(lines, nullptr);
  if (start) start_hashing(state_, entry);
  if (!waits) done(std::move(ready));
}

std::optional<std::vector<std::uint8_t>> SeedCatalog::read_piece(const std::string& info_hash, std::uint64_t index,
                                                                  Notes* notes) {
  Lines lines;
  State::EntryPtr entry;
  {
    std::lock_guard lock(state_->mutex);
    const auto [e, current] = state_->resolve(info_hash, lines);
    if (current) entry = e;
  }
  std::optional<std::vector<std::uint8_t>> out;
  // read_described takes the lock itself for each attempt, so the disk is read unlocked.
  if (entry) out = read_described(*state_, entry, info_hash, index, lines);
  deliver(lines, notes);
  return out;
}

void SeedCatalog::read_piece(const std::string& info_hash, std::uint64_t index, PieceDone done) {
  Lines lines;
  State::EntryPtr entry;
  {
    std::lock_guard lock(state_->mutex);
    const auto [e, current] = state_->resolve(info_hash, lines);
    if (current) entry = e;
  }
  deliver(lines, nullptr);
  // Unknown, outdated or vanished hashes are answered at once, on this thread.
  if (!entry) return done(std::nullopt);
  // The task captures the shared State and the entry, which keeps both alive if the catalog goes
  // away before the read.
  HashingPool::readers().post([state = state_, entry, info_hash, index, done = std::move(done)]() mutable {
    Lines read_lines;
    auto data = read_described(*state, entry, info_hash, index, read_lines);
    deliver(read_lines, nullptr);
    done(std::move(data));
  });
}

}  // namespace torrent
