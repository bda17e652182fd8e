#pragma once

// One of our programs run as a child process, its standard output read line
// by line and its standard error kept whole, both on the caller's executor.
// Tests wait for a line with a bound instead of sleeping, and the child is
// killed and reaped when the object goes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ProgramProcess {
 public:
  // Starts `program` with `args`; nullptr when it cannot be started. A
  // program that cannot be executed exits with status 127.
  static std::shared_ptr<ProgramProcess> start(asio::any_io_executor ex, const std::filesystem::path& program,
                                               std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return nullptr;
    }
    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The child is killed when the
      // thread that started it ends, even by a crash of the test process, so
      // no node outlives its test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(err[0]);
      return nullptr;
    }
    auto process = std::shared_ptr<ProgramProcess>(new ProgramProcess(ex, pid, out[0], err[0]));
    asio::co_spawn(ex, read_lines(process->state_), asio::detached);
    asio::co_spawn(ex, read_errors(process->state_), asio::detached);
    return process;
  }

  ~ProgramProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    state_->out.close();
    state_->err.close();
  }

  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The first standard-output line after the last one returned for which
  // `match` holds; lines passed over stay in lines(). nullopt when none comes
  // within `limit` or the output ends first.
  asio::awaitable<std::optional<std::string>> next_line(std::function<bool(std::string_view)> match,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto state = state_;
    for (;;) {
      while (cursor_ < state->lines.size()) {
        const auto& line = state->lines[cursor_++];
        if (match(line)) co_return line;
      }
      if (state->out_eof || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      state->wake.expires_at(deadline);
      co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // The next line that is exactly `text`. (Callers build the texts in
  // statements of their own: g++ 12 mishandles temporaries made in a
  // statement that also suspends.)
  asio::awaitable<std::optional<std::string>> next_line_equal(std::string text) {
    std::function<bool(std::string_view)> match = [text](std::string_view line) { return line == text; };
    co_return co_await next_line(match);
  }

  // The next line that begins with `prefix`.
  asio::awaitable<std::optional<std::string>> next_line_starting(std::string prefix) {
    std::function<bool(std::string_view)> match = [prefix](std::string_view line) { return line.starts_with(prefix); };
    co_return co_await next_line(match);
  }

  // The next line, whatever it is.
  asio::awaitable<std::optional<std::string>> next_any_line() {
    std::function<bool(std::string_view)> match = [](std::string_view) { return true; };
    co_return co_await next_line(match);
  }

  // Waits until the child has exited and both its outputs have ended;
  // returns its exit status, or nullopt when it was killed by a signal or is
  // still running after `limit`.
  asio::awaitable<std::optional<int>> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto state = state_;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!status_ || !state->out_eof || !state->err_eof) {
      if (!status_) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = raw;
      }
      if (status_ && state->out_eof && state->err_eof) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      poll.expires_after(std::chrono::milliseconds(20));
      co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (!WIFEXITED(*status_)) co_return std::nullopt;
    co_return WEXITSTATUS(*status_);
  }

  // Every standard-output line read so far, without its line feed.
  const std::vector<std::string>& lines() const { return state_->lines; }
  const std::string& error_text() const { return state_->error_text; }
  // The whole standard output read so far, each line ended by a line feed.
  std::string output_text() const {
    std::string all;
    for (const auto& line : state_->lines) all += line + "\n";
    return all + state_->partial;
  }

 private:
  struct State {
    State(asio::any_io_executor ex, int out_fd, int err_fd) : out(ex, out_fd), err(ex, err_fd), wake(ex) {}
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
    asio::steady_timer wake;
    std::vector<std::string> lines;
    std::string partial;  // output after the last line feed
    std::string error_text;
    bool out_eof = false;
    bool err_eof = false;
  };

  ProgramProcess(asio::any_io_executor ex, pid_t pid, int out_fd, int err_fd)
      : pid_(pid), state_(std::make_shared<State>(ex, out_fd, err_fd)) {}

  static asio::awaitable<void> read_lines(std::shared_ptr<State> state) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(state->out, buf, '\n', asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
      buf.consume(n);
      state->lines.push_back(std::move(line));
      state->wake.cancel();
    }
    state->partial.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    state->out_eof = true;
    state->wake.cancel();
  }

  static asio::awaitable<void> read_errors(std::shared_ptr<State> state) {
    char chunk[4096];
    for (;;) {
      auto [ec, n] =
          co_await state->err.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      state->error_text.append(chunk, n);
    }
    state->err_eof = true;
  }

  pid_t pid_;
  std::optional<int> status_;
  std::size_t cursor_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
