/*
 * Snapshots the process environment once into a sorted map, so later lookups read that copy rather
 * than the live environment.
 */
#include "base/environment.h"

#include <unistd.h>

namespace corvane {

Environment Environment::of_process() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // An entry with no '=' has no name to store and is skipped.
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as with getenv.
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane
