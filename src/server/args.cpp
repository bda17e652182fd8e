#include "server/args.h"

#include "command_line.h"
#include "decimal.h"

namespace server {
namespace {

// Port values are read as decimal numbers only: the parser's own reading of
// integers would take "010" as octal and "0x10" as hexadecimal.
std::string decimal_port(std::string& value) {
  const auto port = corvane::parse_decimal<std::uint16_t>(value);
  if (!port) return "'" + value + "' is not a number from 0 to 65535";
  value = std::to_string(*port);
  return {};
}

}  // namespace

void Args::command(CLI::App& app, Args& args) {
  app.name("server");
  app.description("Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network");
  app.add_option("--listen-addr", args.listen_addr, "Listen address (default: 0.0.0.0)")->type_name("LISTEN_ADDR");
  app.add_option("--port", args.port, "Listen port (default: 51820)")
      ->type_name("PORT")
      ->transform(CLI::Validator(decimal_port, ""));
}

std::expected<Args, int> Args::parse(int argc, const char* const* argv) {
  return corvane::parse_command_line<Args>(argc, argv);
}

}  // namespace server
