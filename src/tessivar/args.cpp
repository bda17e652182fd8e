/*
 * Parses the shard node's arguments into Args in two stages. CLI11 first fills a RawArgs of text
 * fields, with validators checking the number options, and convert then turns that text into typed
 * fields. parse_with fixes the order: options are bound, the raw argv is scanned for a value given
 * to the torrent flag, and only then does CLI11 parse. Args::parse turns any parse error or help
 * request into the parser's output and a process exit. parse_or_throw builds a C-style argv from
 * strings and lets the error propagate.
 */
#include "tessivar/args.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <limits>

#include "base/decimal.h"

namespace tessivar {
namespace {

// Shared by the flag's definition and the scan in refuse_flag_value, so both match the same
// spelling.
constexpr std::string_view kEnableTorrent = "--enable-torrent";

using corvane::parse_decimal;

// Numbers are decimal only: CLI11's own conversion reads 010 as octal and
// 0x10 as hex.
template <class T>
CLI::Validator decimal() {
  // A CLI11 validator accepts by returning an empty string and rejects with the message it
  // returns; e.g. for std::uint16_t the message names 65535 as the upper bound.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_decimal<T>(text)) return {};
        return "invalid value '" + text + "': expected a decimal number from 0 to " +
               std::to_string(std::numeric_limits<T>::max());
      },
      "", "");
}

// An interval of 0 would make the refresh due on every turn of the event
// loop, which would then spin storing and looking up records.
CLI::Validator positive_refresh_interval() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Text that does not parse compares unequal to 0 and passes here; the decimal check on the
        // same option is what rejects it.
        if (parse_decimal<std::uint64_t>(text) != std::uint64_t{0}) return {};
        return "invalid value '" + text + "': the refresh interval is at least 1 second";
      },
      "", "");
}

// The options as the parser fills them; numbers stay text until checked.
struct RawArgs {
  std::string bootstrap{corvane::kDefaultBootstrap};
  std::string cluster = "llama-cluster";
  // No default: empty means the option was not given, and convert then leaves shard_id unset.
  std::string shard_id;
  std::string total_shards = "4";
  std::string total_layers = "32";
  std::string model_name = "llama-8b";
  std::string port = "0";
  std::string refresh_interval = "60";
  std::string shards_dir = "models_cache/shards";
  bool enable_torrent = true;
};

void add_options(CLI::App& app, RawArgs& raw) {
  app.add_option("--bootstrap", raw.bootstrap, "Bootstrap node address (Multiaddr format)")
      ->type_name("BOOTSTRAP")
      ->capture_default_str();
  app.add_option("--cluster", raw.cluster, "Cluster name for shard discovery")
      ->type_name("CLUSTER")
      ->capture_default_str();
  // The LLAMA_SHARD_ID value is used only when the option is absent, and it goes through the same
  // check.
  app.add_option("--shard-id", raw.shard_id, "Shard ID for this node (0, 1, 2, ...)")
      ->type_name("SHARD_ID")
      ->envname("LLAMA_SHARD_ID")
      ->check(decimal<std::uint32_t>());
  app.add_option("--total-shards", raw.total_shards, "Total number of shards in cluster")
      ->type_name("TOTAL_SHARDS")
      ->envname("LLAMA_TOTAL_SHARDS")
      ->check(decimal<std::uint32_t>())
      ->capture_default_str();
  app.add_option("--total-layers", raw.total_layers, "Total layers in the model")
      ->type_name("TOTAL_LAYERS")
      ->envname("LLAMA_TOTAL_LAYERS")
      ->check(decimal<std::uint32_t>())
      ->capture_default_str();
  app.add_option("--model-name", raw.model_name, "Model name")
      ->type_name("MODEL_NAME")
      ->envname("LLAMA_MODEL_NAME")
      ->capture_default_str();
  app.add_option("--port", raw.port, "Listen port (0 for random)")
      ->type_name("PORT")
      ->check(decimal<std::uint16_t>())
      ->capture_default_str();
  app.add_option("--refresh-interval", raw.refresh_interval, "Announcement refresh interval in seconds")
      ->type_name("REFRESH_INTERVAL")
      ->check(decimal<std::uint64_t>())
      ->check(positive_refresh_interval())
      ->capture_default_str();
  app.add_option("--shards-dir", raw.shards_dir, "Directory containing GGUF shards to seed via torrent")
      ->type_name("SHARDS_DIR")
      ->envname("LLAMA_SHARDS_DIR")
      ->capture_default_str();
  app.add_flag(std::string(kEnableTorrent), raw.enable_torrent, "Enable quillon to seed all GGUF files")
      ->disable_flag_override()
      ->default_str("true");
  app.footer(
      "--bootstrap: You can pass multiple bootstrap addrs as a comma-separated list.");
}

// CLI11 lets a flag take "=true"; this flag takes no value in any form.
void refuse_flag_value(int argc, const char* const* argv) {
  // Starts at 1 to skip the program name and stops at "--", after which arguments are not options.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    // Only the flag immediately followed by '=' is refused, e.g. "--enable-torrent=false";
    // ArgumentMismatch is a CLI::ParseError, so both entry points report it like any other usage
    // error.
    if (arg.starts_with(kEnableTorrent) && arg.size() > kEnableTorrent.size() && arg[kEnableTorrent.size()] == '=') {
      throw CLI::ArgumentMismatch(std::string(kEnableTorrent) + " takes no value; got '" + std::string(arg) + "'");
    }
  }
}

Args convert(const RawArgs& raw) {
  Args args;
  args.bootstrap = raw.bootstrap;
  args.cluster = raw.cluster;
  if (!raw.shard_id.empty()) args.shard_id = parse_decimal<std::uint32_t>(raw.shard_id);
  // Each value passed its option's check, so these conversions succeed.
  args.total_shards = parse_decimal<std::uint32_t>(raw.total_shards).value_or(0);
  args.total_layers = parse_decimal<std::uint32_t>(raw.total_layers).value_or(0);
  args.model_name = raw.model_name;
  args.port = parse_decimal<std::uint16_t>(raw.port).value_or(0);
  args.refresh_interval = parse_decimal<std::uint64_t>(raw.refresh_interval).value_or(0);
  args.shards_dir = raw.shards_dir;
  args.enable_torrent = raw.enable_torrent;
  return args;
}

Args parse_with(CLI::App& app, int argc, const char* const* argv) {
  RawArgs raw;
  add_options(app, raw);
  // Runs before app.parse, so a value given to the flag is refused before CLI11 can accept it.
  refuse_flag_value(argc, argv);
  app.parse(argc, argv);
  return convert(raw);
}

constexpr const char* kAbout = "Kademlia Tessivar - Announces model shards for distributed Llama inference";

}  // namespace

Args Args::parse(int argc, const char* const* argv) {
  CLI::App app(kAbout, "tessivar");
  try {
    return parse_with(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or error text and returns the status to exit with.
    std::exit(app.exit(e));
  }
}

Args Args::parse_or_throw(std::vector<std::string> argv) {
  std::vector<const char*> pointers;
  // One extra slot holds the terminating nullptr of a C argv, which argc leaves out; CLI11 treats
  // the first element as the program name, so the caller's vector must start with one.
  pointers.reserve(argv.size() + 1);
  for (const auto& a : argv) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  CLI::App app(kAbout, "tessivar");
  // The pointers refer into argv's strings, which live until this call returns.
  return parse_with(app, static_cast<int>(argv.size()), pointers.data());
}

}  // namespace tessivar
