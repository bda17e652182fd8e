/*
 * Registers the server's three long options with CLI11 and passes argv parsing on to the shared
 * command-line helper.
 */
#include "quillon/args.h"

#include "node/command_line.h"

namespace quillon {

void Args::command(CLI::App& app, Args& args) {
  app.name("quillon");
  app.description("Quillon File Server - Serves files via P2P network");
  // capture_default_str records the field's current value, so --help shows the defaults set in
  // Args.
  app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
      ->type_name("BOOTSTRAP")
      ->capture_default_str();
  app.add_option("--share-dir", args.share_dir, "Directory to share files from")
      ->type_name("SHARE_DIR")
      ->capture_default_str();
  app.add_option("--port", args.port, "Listen port (0 = random)")
      ->type_name("PORT")
      ->capture_default_str()
      ->transform(corvane::decimal_port());
}

std::expected<Args, int> Args::parse(int argc, const char* const* argv) {
  return corvane::parse_command_line<Args>(argc, argv);
}

}  // namespace quillon
