#pragma once

// Listing a directory to seed: what the two programs' scans share.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "torrent/piece_hashing.h"

namespace torrent {

// Why the entry at `path` cannot be seeded: "symbolic link loop", "dangling
// symbolic link", "not a regular file (FIFO)" and the like, or "cannot read
// it (<reason>)". `directory` marks a directory (or a link to one), which a
// scan passes over without a word.
struct Unseedable {
  std::string reason;
  bool directory = false;
};

// The stamp of the regular file at `path` (symbolic links followed), or why
// there is none. One stat; the file is not opened.
std::expected<FileStamp, Unseedable> seedable_stamp(const std::filesystem::path& path);

// Whether the entry at `path` is a regular file (links followed) that can be
// opened for reading. Every other entry but a directory is skipped with
// "[TORRENT] Skipping <path>: <reason>": one bad entry costs its own line,
// never the rest of the listing.
bool seedable_or_skipped(const std::filesystem::path& path);

// Whether the file at `path` (links followed) can be opened for reading. When
// it cannot, prints "[TORRENT] Skipping <path>: cannot read it (<reason>)".
bool readable_or_skipped(const std::filesystem::path& path);

// Prints that line for a file found unreadable later, while hashing it.
void skipped_unreadable(const std::filesystem::path& path, const std::error_code& error);

// Prints the line for a directory listing that failed part-way; the entries
// found before it stay.
void listing_ended(const std::filesystem::path& dir, const std::error_code& error);

}  // namespace torrent
