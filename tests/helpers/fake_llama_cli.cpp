// A stand-in for llama.cpp's llama-cli used by the driver tests. It checks
// that it was given exactly the ten arguments the driver passes, reads its
// prompt from standard input and behaves as its mode says. The mode comes from
// FAKE_LLAMA_MODE or, so that tests need not touch the environment, from the
// part of its file name after the last "--" (for example "llama-cli--echo"),
// or else from a file beside it named like it plus ".mode".
//
// Mode "gate" stands for a run that lasts as long as a test wants: it waits
// until a file beside it named like it plus ".gate" exists, then answers.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool is_decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_three_decimals(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos || s.size() - dot - 1 != 3) return false;
  const auto whole = s.substr(0, dot);
  return (whole == "0" || is_decimal(whole)) && is_decimal("1" + std::string(s.substr(dot + 1)));
}

bool arguments_ok(int argc, char** argv) {
  if (argc != 11) return false;
  const std::string_view a[] = {argv[1], argv[2], argv[3], argv[4], argv[5],
                                argv[6], argv[7], argv[8], argv[9], argv[10]};
  return a[0] == "-m" && !a[1].empty() && a[2] == "-n" && is_decimal(a[3]) && a[4] == "--temp" &&
         is_three_decimals(a[5]) && a[6] == "--top-p" && is_three_decimals(a[7]) && a[8] == "-t" && is_decimal(a[9]);
}

std::string mode_of(const char* argv0) {
  if (const char* env = std::getenv("FAKE_LLAMA_MODE")) return env;
  const std::string_view name(argv0);
  const auto sep = name.rfind("--");
  if (sep != std::string_view::npos) return std::string(name.substr(sep + 2));
  std::string mode;
  if (std::ifstream(std::string(name) + ".mode") >> mode) return mode;
  return "answer";
}

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return data;
    }
  }
}

void put(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void sleep_long() {
  // Long enough to outlast any time limit a test sets; the driver must kill it.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// Waits for `<argv0>.gate`. Gives up after as long as sleep_long, or when
// the node that started it is gone, so that no stand-in outlives its test.
bool wait_for_gate(const char* argv0) {
  const std::string gate = std::string(argv0) + ".gate";
  const pid_t parent = ::getppid();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(gate.c_str(), F_OK) != 0) {
    if (::getppid() != parent || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void record_pid(const char* argv0) {
  std::ofstream(std::string(argv0) + ".pid") << ::getpid() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = mode_of(argv[0]);
  if (!arguments_ok(argc, argv)) {
    put(stderr, "fake llama-cli: unexpected arguments");
    return 64;
  }
  if (mode == "close-stdin") {
    ::close(0);
    sleep_long();
    return 0;
  }
  if (mode == "big") {
    // Fill both pipes before reading a byte: only a driver that drains and
    // writes at once gets through.
    const std::string block(4 * 1024 * 1024, 'x');
    put(stdout, block);
    put(stderr, block);
    const std::string input = read_all_stdin();
    put(stdout, "\nbig done after " + std::to_string(input.size()) + " bytes\n");
    return 0;
  }
  const std::string input = read_all_stdin();
  const std::string prompt = input.ends_with('\n') ? input.substr(0, input.size() - 1) : input;

  if (mode == "answer") {
    put(stdout, "The answer is 42.\n");
  } else if (mode == "args") {
    std::string line = "ARGS";
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    put(stdout, line + "\n");
  } else if (mode == "stdin-hex") {
    std::string hex;
    for (unsigned char c : input) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    put(stdout, hex + "\n");
  } else if (mode == "echo") {
    put(stdout, input + "The echoed answer.\n");
  } else if (mode == "echo-twice") {
    put(stdout, "banner\n" + prompt + "\n  middle sentence \n" + prompt + " more text\n");
  } else if (mode == "echo-newline") {
    put(stdout, prompt + "\n" + prompt + "\nafter\n");
    put(stderr, "  answer from stderr \n");
  } else if (mode == "echo-end") {
    put(stdout, "preamble " + prompt);
  } else if (mode == "echo-end-stderr") {
    put(stdout, "preamble " + prompt);
    put(stderr, "\n stderr stands in \n");
  } else if (mode == "stderr") {
    put(stderr, "  from stderr \n");
  } else if (mode == "empty") {
  } else if (mode == "fail") {
    put(stdout, "partial output");
    put(stderr, "  boom \n");
    return 1;
  } else if (mode == "exit3") {
    return 3;
  } else if (mode == "signal") {
    put(stderr, "about to die\n");
    ::kill(::getpid(), SIGKILL);
  } else if (mode == "fds") {
    // Descriptors beyond the three standard ones (the listing's own excluded).
    int count = 0;
    for (int fd = 3; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) ++count;
    }
    put(stdout, "extra descriptors: " + std::to_string(count) + "\n");
  } else if (mode == "terminal") {
    // Whether this process leads a session of its own and whether it has a
    // controlling terminal (opening /dev/tty fails without one).
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) ::close(tty);
    put(stdout, std::string("session leader: ") + (::getsid(0) == ::getpid() ? "yes" : "no") +
                    ", terminal: " + (tty >= 0 ? "present" : "none") + "\n");
  } else if (mode == "utf8") {
    put(stdout, "ok \xff\xfe done\n");
  } else if (mode == "gate") {
    if (!wait_for_gate(argv[0])) {
      put(stderr, "fake llama-cli: the gate never opened");
      return 1;
    }
    put(stdout, "Answered once the gate opened.\n");
  } else if (mode == "sleep") {
    record_pid(argv[0]);
    sleep_long();
  } else if (mode == "linger") {
    // Closes its output, then stays: the driver must still bound the wait.
    record_pid(argv[0]);
    ::close(1);
    ::close(2);
    sleep_long();
  } else {
    put(stderr, "fake llama-cli: unknown mode " + mode);
    return 65;
  }
  return 0;
}
