#include "quillon/args.h"

#include "unicode_trim.h"

namespace quillon {

void Args::command(CLI::App& app, Args& args) {
  app.name("quillon");
  app.description("Quillon File Server - Serves files via P2P network");
  app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
      ->type_name("BOOTSTRAP")
      ->capture_default_str();
  app.add_option("--share-dir", args.share_dir, "Directory to share files from")
      ->type_name("SHARE_DIR")
      ->capture_default_str();
  app.add_option("--port", args.port, "Listen port (0 = random)")->type_name("PORT")->capture_default_str();
}

std::expected<Args, int> Args::parse(int argc, const char* const* argv) {
  Args args;
  CLI::App app;
  command(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(app.exit(e));
  }
  return args;
}

std::expected<std::vector<p2p::Multiaddr>, std::string> parse_bootstrap_list(std::string_view bootstrap) {
  std::vector<p2p::Multiaddr> out;
  for (;;) {
    const auto comma = bootstrap.find(',');
    const std::string_view part = corvane::trim_white_space(bootstrap.substr(0, comma));
    if (!part.empty()) {
      auto address = p2p::Multiaddr::parse(part);
      if (!address) return std::unexpected(std::move(address.error()));
      out.push_back(std::move(*address));
    }
    if (comma == std::string_view::npos) break;
    bootstrap.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quillon
