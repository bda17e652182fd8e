#pragma once

// How hashes and file sizes appear in the programs' log lines.

#include <cstdint>
#include <string>
#include <string_view>

namespace torrent {

// An info hash or piece hash cut to its first 16 characters for display. A
// hash received from a peer may be shorter (shown whole) or hold multi-byte
// characters: the cut counts characters, never splitting one.
std::string_view short_hash(std::string_view hash);

// "12.34 MB" below 1 GiB, "1.50 GB (1536.00 MB)" from 1 GiB up.
std::string format_file_size(std::uint64_t bytes);

// "12.34 MB" whatever the size, as progress lines show it.
std::string format_megabytes(std::uint64_t bytes);

}  // namespace torrent
