#pragma once

// The bootstrap node program, listening on a loopback port of its own choice,
// for the length of a test.

#include <string>

#include "support/child_program.h"

namespace tessivar_test {

class BootstrapNode {
 public:
  BootstrapNode() : program_(CORVANE_SERVER_EXE, options()) {
    const std::string listening = "[SERVER] Listening on ";
    const auto line = program_.wait_stdout(
        [&](const std::string& l) { return l.starts_with(listening + "/ip4/127.0.0.1/udp/"); });
    if (line) address_ = line->substr(listening.size());
  }

  // Its loopback address; empty when it did not start listening.
  const std::string& address() const { return address_; }

 private:
  static testsupport::ChildProgram::Options options() {
    testsupport::ChildProgram::Options o;
    o.args = {"--listen-addr", "127.0.0.1", "--port", "0"};
    return o;
  }

  testsupport::ChildProgram program_;
  std::string address_;
};

}  // namespace tessivar_test
