#pragma once

// What the shard node offers over "/torrent/1.0": shard-0.gguf to
// shard-3.gguf of the shards directory, then every other GGUF file directly in
// it, decided once at start-up.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "torrent/message.h"
#include "torrent/seed_catalog.h"

namespace tessivar {

using TorrentFileTable = std::unordered_map<std::string, torrent::TorrentFileInfo>;

// Names of 13 bytes "shard-NN.gguf" whose NN reads as a number below 4
// ("00" to "03", "+0" to "+3"). The scan never offers them: they would shadow
// the primary shard names without being one of them.
bool is_padded_primary_shard_name(std::string_view file_name);

// Whether the file name's extension (after its last dot, a leading dot not
// counting) is exactly "gguf".
bool has_gguf_extension(std::string_view file_name);

// Runs the scan, printing what is offered, what is missing and the summary,
// and records the real path of every offered file in `seeded`. Never fails:
// an absent or unlistable directory only ends the scan early, a file that
// cannot be read is skipped with a line. Symbolic links are followed wherever
// they lead: the directory is the operator's own, and linking shards kept on
// another disk is a normal set-up.
TorrentFileTable seeding_scan(const std::filesystem::path& shards_dir, torrent::SeedCatalog& seeded);

}  // namespace tessivar
