#pragma once

// The js-libp2p peer of tests/interop, run as a child process: commands go to
// its stdin and its events come back as JSON lines on its stdout. Tests that
// use it skip when tests/interop/node_modules is absent (npm ci not run).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The first statement of a test that needs the js peer.
#define SKIP_WITHOUT_JS_PEER()                \
  if (!::testsupport::JsPeer::available()) \
  GTEST_SKIP() << "tests/interop/node_modules is absent (run npm ci there)"

namespace testsupport {

class JsPeer {
 public:
  static std::filesystem::path interop_dir() { return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/interop"; }
  static bool available() { return std::filesystem::exists(interop_dir() / "node_modules"); }

  // Starts `node <script> args...` in tests/interop and waits for its "ready"
  // line; nullptr when it does not come up.
  static asio::awaitable<std::shared_ptr<JsPeer>> start(std::vector<std::string> args = {},
                                                        std::string script = "peer.mjs") {
    auto ex = co_await asio::this_coro::executor;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) co_return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) co_return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::chdir(interop_dir().c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>("node"), script.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto peer = std::shared_ptr<JsPeer>(new JsPeer(ex, pid, in[1], out[0]));
    asio::co_spawn(ex, read_loop(peer->state_), asio::detached);
    auto ready = co_await peer->next([](const nlohmann::json& j) { return j.value("event", "") == "ready"; });
    if (!ready) co_return nullptr;
    peer->peer_id = (*ready)["peer_id"].get<std::string>();
    for (const auto& a : (*ready)["addrs"]) peer->addrs.push_back(a.get<std::string>());
    co_return peer;
  }

  ~JsPeer() {
    ::close(stdin_fd_);  // the peer stops when its stdin closes
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void send(const nlohmann::json& command) {
    const auto line = command.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const auto n = ::write(stdin_fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next event (removed from the queue) for which `match` holds; earlier
  // non-matching events stay queued. nullopt after `limit`.
  asio::awaitable<std::optional<nlohmann::json>> next(std::function<bool(const nlohmann::json&)> match,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto state = state_;
    for (;;) {
      for (auto it = state->events.begin(); it != state->events.end(); ++it) {
        if (match(*it)) {
          auto j = std::move(*it);
          state->events.erase(it);
          co_return j;
        }
      }
      if (state->eof || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      state->wake.expires_at(deadline);
      co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // The next event named `name`.
  asio::awaitable<std::optional<nlohmann::json>> next_event(std::string name,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Named first: g++ 12 destroys a temporary passed to a coroutine twice.
    std::function<bool(const nlohmann::json&)> match = [name](const nlohmann::json& j) {
      return j.value("event", "") == name;
    };
    co_return co_await next(match, limit);
  }

  std::string peer_id;
  std::vector<std::string> addrs;  // as printed, each ending in /p2p/<id>

 private:
  struct State {
    State(asio::any_io_executor ex, int fd) : out(ex, fd), wake(ex) {}
    asio::posix::stream_descriptor out;
    asio::steady_timer wake;
    std::deque<nlohmann::json> events;
    bool eof = false;
  };

  JsPeer(asio::any_io_executor ex, pid_t pid, int stdin_fd, int stdout_fd)
      : pid_(pid), stdin_fd_(stdin_fd), state_(std::make_shared<State>(ex, stdout_fd)) {}

  static asio::awaitable<void> read_loop(std::shared_ptr<State> state) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(state->out, buf, '\n',
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
      buf.consume(n);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) state->events.push_back(std::move(j));
      state->wake.cancel();
    }
    state->eof = true;
    state->wake.cancel();
  }

  pid_t pid_;
  int stdin_fd_;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
