#pragma once

// One of our programs run as a child process for the length of a test: its
// standard output and error are read on background threads, kept both as
// lines and as the bytes written, and a test waits for a line that matches
// with a generous deadline instead of sleeping. Tests that block may wait
// directly; a coroutine that shares its thread with nodes of its own awaits
// the next_line* forms, which leave the thread free meanwhile. The child is
// killed and reaped when the object goes. A sanitizer report the child
// wrote to its standard error fails the test then, whatever the test itself
// waited for.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProgram {
 public:
  struct Options {
    std::vector<std::string> args;
    // Set in the child's environment over the parent's; `unset` removed.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::filesystem::path cwd;  // the parent's when empty
  };

  ChildProgram(const std::filesystem::path& program, Options options) {
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls, as other threads may hold the allocator's lock.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (options.env.contains(name)) continue;
      if (std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end()) continue;
      env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program_text = program.string();
    std::vector<char*> argv{program_text.data()};
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    program_ = program_text;

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // The child dies with the thread that started it, even when the test
      // is killed, so no node outlives its test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, stderr_); });
  }

  ChildProgram(const std::filesystem::path& program, std::vector<std::string> args)
      : ChildProgram(program, Options{std::move(args), {}, {}, {}}) {}

  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  ~ChildProgram() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
    if (std::any_of(stderr_.lines.begin(), stderr_.lines.end(), is_sanitizer_report)) {
      ADD_FAILURE() << "sanitizer report from " << program_ << ":\n" << stderr_.text;
    }
  }

  pid_t pid() const { return pid_; }

  using Clock = std::chrono::steady_clock;
  using Match = std::function<bool(const std::string&)>;

  // The first line of standard output (from line `from` on) that matches,
  // waiting up to `bound`; its index is stored in `index` when given.
  std::optional<std::string> wait_stdout(const Match& match, std::chrono::milliseconds bound = kBound,
                                         std::size_t from = 0, std::size_t* index = nullptr) {
    return wait_line(stdout_, match, bound, from, index);
  }
  std::optional<std::string> wait_stderr(const Match& match, std::chrono::milliseconds bound = kBound) {
    return wait_line(stderr_, match, bound, 0, nullptr);
  }

  // Waits for both streams to end and the child to exit; its exit status
  // (128 + the signal's number when a signal ended it), or nothing when it
  // is still running after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = kBound) {
    const auto until = Clock::now() + bound;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, until, [&] { return stdout_.closed && stderr_.closed; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(kPoll);
    }
  }

  // Kills the child and waits until both its streams are read to their end:
  // the lines then hold everything it ever wrote, so a line missing from
  // them was never written. False when the streams do not end within
  // `bound`. (A line the child writes is read on a thread of its own, some
  // time after it was written: a line's absence means nothing otherwise.)
  bool stop(std::chrono::milliseconds bound = kBound) {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(bound);
    }
    std::lock_guard lock(mutex_);
    return stdout_.closed && stderr_.closed;
  }

  // The first standard-output line after the last one this returned for
  // which `match` holds; lines passed over stay in stdout_lines(). nothing
  // when none comes within `bound` or the output ends first. The lines are
  // looked at again every few milliseconds, so the caller's thread stays
  // free for the other work on it.
  asio::awaitable<std::optional<std::string>> next_line(Match match, std::chrono::milliseconds bound = kBound) {
    const auto until = Clock::now() + bound;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
      bool closed = false;
      {
        std::lock_guard lock(mutex_);
        for (; cursor_ < stdout_.lines.size(); ++cursor_) {
          if (match(stdout_.lines[cursor_])) co_return stdout_.lines[cursor_++];
        }
        closed = stdout_.closed;
      }
      if (closed || Clock::now() >= until) co_return std::nullopt;
      poll.expires_after(kPoll);
      co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  // The next line that is exactly `text`. (Callers build the texts in
  // statements of their own: g++ 12 mishandles temporaries made in a
  // statement that also suspends.)
  asio::awaitable<std::optional<std::string>> next_line_equal(std::string text) {
    Match match = [text](const std::string& line) { return line == text; };
    co_return co_await next_line(match);
  }

  // The next line that begins with `prefix`.
  asio::awaitable<std::optional<std::string>> next_line_starting(std::string prefix) {
    Match match = [prefix](const std::string& line) { return line.starts_with(prefix); };
    co_return co_await next_line(match);
  }

  // The next line, whatever it is.
  asio::awaitable<std::optional<std::string>> next_any_line() {
    Match match = [](const std::string&) { return true; };
    co_return co_await next_line(match);
  }

  std::vector<std::string> stdout_lines() {
    std::lock_guard lock(mutex_);
    return stdout_.lines;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mutex_);
    return stderr_.lines;
  }
  // Everything read so far, as written: a last line without its line feed
  // shows as such.
  std::string stdout_text() {
    std::lock_guard lock(mutex_);
    return stdout_.text;
  }
  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_.text;
  }

  static constexpr std::chrono::milliseconds kBound{60'000};

 private:
  static constexpr std::chrono::milliseconds kPoll{20};

  // The first line of a report of AddressSanitizer, LeakSanitizer,
  // ThreadSanitizer or UndefinedBehaviorSanitizer ("file:line:column:
  // runtime error: ..."); only the last has no log file of its own.
  static bool is_sanitizer_report(const std::string& line) {
    return line.find("ERROR: AddressSanitizer") != std::string::npos ||
           line.find("ERROR: LeakSanitizer") != std::string::npos ||
           line.find("WARNING: ThreadSanitizer") != std::string::npos ||
           line.find(": runtime error: ") != std::string::npos;
  }

  struct Stream {
    std::vector<std::string> lines;
    std::string text;
    bool closed = false;
  };

  void read_lines(int fd, Stream& stream) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      stream.text.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        stream.lines.push_back(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) stream.lines.push_back(pending);
    stream.closed = true;
    changed_.notify_all();
  }

  std::optional<std::string> wait_line(Stream& stream, const Match& match, std::chrono::milliseconds bound,
                                       std::size_t from, std::size_t* index) {
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    std::optional<std::string> found;
    changed_.wait_for(lock, bound, [&] {
      for (; next < stream.lines.size(); ++next) {
        if (match(stream.lines[next])) {
          found = stream.lines[next];
          if (index != nullptr) *index = next;
          return true;
        }
      }
      return stream.closed;
    });
    return found;
  }

  std::string program_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream stdout_;
  Stream stderr_;
  std::size_t cursor_ = 0;  // next_line's place in stdout_.lines
  std::vector<std::thread> readers_;
};

// A program the command-line parser stopped: it ended with the parser's
// `status`, printed nothing on standard output, and on standard error only
// the parser's `message` and its hint. (A crash ends otherwise.)
inline void expect_usage_error(ChildProgram& program, int status, const std::string& message) {
  EXPECT_EQ(program.wait_exit(), status);
  EXPECT_EQ(program.stdout_text(), "");
  EXPECT_EQ(program.stderr_text(), message + "\nRun with --help for more information.\n");
}

}  // namespace testsupport
