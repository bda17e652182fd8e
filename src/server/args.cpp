/*
 * Declares the bootstrap node's --listen-addr and --port options on a CLI11 app. Parsing goes
 * through the shared parse_command_line helper.
 */
#include "server/args.h"

#include "node/command_line.h"

namespace server {

void Args::command(CLI::App& app, Args& args) {
  app.name("server");
  app.description("Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network");
  app.add_option("--listen-addr", args.listen_addr, "Listen address (default: 0.0.0.0)")->type_name("LISTEN_ADDR");
  app.add_option("--port", args.port, "Listen port (default: 51820)")
      ->type_name("PORT")
      ->transform(corvane::decimal_port());
}

std::expected<Args, int> Args::parse(int argc, const char* const* argv) {
  return corvane::parse_command_line<Args>(argc, argv);
}

}  // namespace server
