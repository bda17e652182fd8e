#pragma once

// A read-only view of environment variables, passed to the code that consults
// them so that tests can supply their own without touching the process
// environment (which other threads may be reading).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  // A copy of the process environment as it stands now.
  static Environment of_process();

  // The raw bytes of a variable; nothing when it is not set.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace corvane
