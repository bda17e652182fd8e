/*
 * Builds the shard node's startup text as lists of lines and leaves printing to the caller. There
 * is a boxed banner with the configuration, then one of two blocks framed by rule_line("SHARD"),
 * chosen by whether the node's own shard file was found. Names, errors and paths go through
 * corvane::log_text before they enter a line.
 */
#include "tessivar/startup_lines.h"

#include <fmt/format.h>

#include "console/log_text.h"
#include "tessivar/console_block.h"
#include "torrent/log_text.h"

namespace tessivar {
namespace {

// Concatenates piece the given number of times; a count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A path is passed as its native string, so it goes through the same corvane::log_text step as the
// other caller-supplied text.
std::string shown_path(const std::filesystem::path& path) { return corvane::log_text(path.native()); }

}  // namespace

std::vector<std::string> banner_lines(std::string_view cluster, std::uint32_t shard_id, std::uint32_t total_shards,
                                      std::string_view model_name, const corvane::LayerRange& layers,
                                      std::string_view bootstrap) {
  // 62 bars match the title row, which is 62 characters between its side bars, so the corners line
  // up with it.
  const std::string bar = repeated("\u2550", 62);
  // The shard ID is shown against the highest index, total_shards minus one, widened to 64 bits
  // before the subtraction: with 4 shards the line reads "Shard ID: 2 / 3".
  return {
      "\u2554" + bar + "\u2557",
      "\u2551            Tessivar - Distributed Llama Inference            \u2551",
      "\u255a" + bar + "\u255d",
      "",
      "Configuration:",
      fmt::format("  Cluster: {}", corvane::log_text(cluster)),
      fmt::format("  Shard ID: {} / {}", shard_id, static_cast<std::uint64_t>(total_shards) - 1),
      fmt::format("  Model: {}", corvane::log_text(model_name)),
      fmt::format("  Layers: {}-{}", layers.layer_start, layers.layer_end),
      fmt::format("  Bootstrap: {}", corvane::log_text(bootstrap)),
      "",
  };
}

std::vector<std::string> shard_loaded_lines(std::uint32_t shard_id, const std::filesystem::path& path,
                                            std::uint64_t size) {
  std::vector<std::string> lines{
      "",
      rule_line("SHARD"),
      fmt::format("[SHARD] \u2713\u2713\u2713 SHARD {} LOADED BEFORE JOINING NETWORK \u2713\u2713\u2713", shard_id),
      fmt::format("[SHARD]   Path: {}", shown_path(path)),
  };
  // A size of 0 leaves the size line out instead of printing "0.00 MB".
  if (size != 0) lines.push_back(fmt::format("[SHARD]   Size: {}", torrent::format_file_size(size)));
  lines.push_back("[SHARD]   Status: Ready for inference");
  lines.push_back(rule_line("SHARD"));
  lines.push_back("");
  return lines;
}

std::vector<std::string> shard_missing_lines(std::uint32_t shard_id, std::string_view error,
                                             const std::filesystem::path& expected) {
  return {
      "",
      rule_line("SHARD"),
      fmt::format("[SHARD] \u26a0\ufe0f  ASSIGNED SHARD {} NOT FOUND LOCALLY \u26a0\ufe0f", shard_id),
      fmt::format("[SHARD]   Error: {}", corvane::log_text(error)),
      fmt::format("[SHARD]   Expected location: {}", shown_path(expected)),
      "[SHARD]",
      "[SHARD]   Node will join the network and download shard when LOAD_SHARD command is received.",
      "[SHARD]   Shard will be downloaded via torrent from other nodes in the cluster.",
      rule_line("SHARD"),
      "",
  };
}

}  // namespace tessivar
