#pragma once

// Listing a directory to seed: what the two programs' scans share.

#include <filesystem>
#include <system_error>

namespace torrent {

// Whether the file at `path` (links followed) can be opened for reading. When
// it cannot, prints "[TORRENT] Skipping <path>: cannot read it (<reason>)":
// one unreadable file costs its own entry, never the rest of the listing.
bool readable_or_skipped(const std::filesystem::path& path);

// Prints that line for a file found unreadable later, while hashing it.
void skipped_unreadable(const std::filesystem::path& path, const std::error_code& error);

// Prints the line for a directory listing that failed part-way; the entries
// found before it stay.
void listing_ended(const std::filesystem::path& dir, const std::error_code& error);

}  // namespace torrent
