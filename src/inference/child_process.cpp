/*
 * Runs one external program through posix_spawn, with three pipes for its standard streams, and
 * services them from a single poll loop until every pipe end it holds is closed; it then waits for
 * the child to exit. run_child_process creates the pipes with make_pipe and sets up descriptor
 * remapping and signal state through SpawnSetup. It then spawns and hands the pid to Child, whose
 * destructor kills and reaps the child on any early return. SigpipeBlock spans the whole run, so a
 * write to a child that stopped reading fails with EPIPE instead of raising a signal. One
 * deadline, fixed at entry, bounds both the streaming phase and the final wait.
 */
#include "inference/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

// Passed unchanged to the child, so it inherits the caller's environment as it stands at spawn
// time.
extern char** environ;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, or -1 when empty. A move hands ownership over and leaves the
// source empty; reset or destruction closes the descriptor exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The self check stops a self-move from closing the very descriptor it is about to keep.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are created close-on-exec. The child receives its ends only through the dup2 actions
// in SpawnSetup, and dup2 leaves that flag clear on the copies.
struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Keeps both ends above the standard descriptors: a dup2 onto the same number
// would leave close-on-exec set and the child would lose the stream.
std::expected<Fd, int> above_standard(int fd) {
  // A number from 0 to 2 can only come back from pipe2 when the process runs with that standard
  // stream closed. If stdin is closed, pipe2 may return 0 and 3; the 0 is then moved to 3 or above
  // and closed.
  if (fd > 2) return Fd(fd);
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps close-on-exec on the copy.
  // errno is saved first because close may overwrite it.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  // The original is closed whether or not the copy succeeded, so a failure leaves no descriptor
  // behind.
  if (moved < 0) return std::unexpected(error);
  return Fd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // O_CLOEXEC is set at creation, so a program exec'd elsewhere in the process never inherits
  // these ends, even briefly.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = above_standard(fds[0]);
  auto write_end = above_standard(fds[1]);
  // On either failure, the end that did succeed is closed by its Fd when the expected goes out of
  // scope.
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

// Returns 0, or the errno of the failing fcntl. Non-blocking mode lets the loop read or write only
// what is ready, so only poll ever blocks.
int set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

// Blocks SIGPIPE in the calling thread for as long as it lives. A SIGPIPE raised meanwhile stays
// pending instead of ending the process, and the destructor consumes it before restoring the
// previous mask.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already pending before the run belongs to the caller; the destructor then leaves
    // the pending state alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  // The pending signal must be taken before the mask is restored, otherwise the newly unblocked
  // SIGPIPE would be delivered at once. A zero timeout makes sigtimedwait take it without waiting.
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Owns a started child until it has been reaped; an abandoned child is killed
// first so that the wait cannot hang.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    // pidfd_open yields a descriptor that polls readable when the child exits. If the call fails,
    // pidfd_ stays empty and the final wait falls back to short sleeps.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_ = Fd(static_cast<int>(fd));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  // SIGKILL cannot be caught, so the blocking waitpid that follows does return. A child that has
  // already exited but is not yet reaped still holds its pid, so the kill cannot hit another
  // process.
  void kill_and_reap() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  // The exit status once the child has ended; nothing yet; or errno.
  std::expected<std::optional<int>, int> try_reap() {
    int status = 0;
    for (;;) {
      // WNOHANG makes waitpid return 0 while the child still runs. Only EINTR is retried; any
      // other error goes back to the caller.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status;
      }
      if (r == 0) return std::nullopt;
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  const Fd& pidfd() const { return pidfd_; }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

// Rounds the time left up to whole milliseconds and clamps it to 0..60000 to fit poll's int
// timeout. With 0.2 ms left the result is 1, so poll still waits; only a passed deadline gives 0,
// which callers treat as a timeout. A wait longer than a minute is split across several polls.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Owns the file actions and attributes for one spawn. prepare must return 0 before actions() and
// attr() are handed to posix_spawn, and both are destroyed along with this object.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Returns 0, or the error number of the first failing call. The pipe ends sit at 3 or above, so
  // each dup2 makes a new descriptor without close-on-exec, and closefrom then drops the originals
  // in the child.
  int prepare(int in, int out, int err) {
    if (int e = posix_spawn_file_actions_adddup2(&actions_, in, 0)) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions_, out, 1)) return e;
    if (int e = posix_spawn_file_actions_adddup2(&actions_, err, 2)) return e;
    // Descriptors opened elsewhere in the process without close-on-exec (sockets
    // of the node among them) must not reach the child.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return e;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An empty mask keeps the child from inheriting this thread's SIGPIPE block, and setsigdefault
    // resets SIGPIPE to its default action.
    if (int e = posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attr_, &defaults)) return e;
    // A session of its own leaves the child without a controlling terminal:
    // programs that write to the terminal when they have one (llama.cpp among
    // them) then write to our pipes, so a node started from a shell answers as
    // one started by a service manager does.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Appends what fits under the cap; the rest is dropped.
void keep(std::string& sink, const char* data, std::size_t size, std::size_t cap) {
  // The cap applies across all reads of one stream. With a cap of 8 and 5 bytes already kept, a
  // 10-byte read appends 3 and later reads append nothing. The stream is still read in full, so
  // its pipe never fills.
  if (sink.size() < cap) sink.append(data, std::min(size, cap - sink.size()));
}

}  // namespace

std::string os_error_text(int error) { return std::strerror(error); }

std::expected<ChildOutput, ChildError> run_child_process(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view input, const ChildLimits& limits) {
  // The deadline is taken before any setup, so pipe creation and spawning also count against
  // time_limit.
  const auto deadline = Clock::now() + limits.time_limit;
  // Declared before every pipe and the Child, so it is destroyed last: after all ends are closed
  // and the child is reaped.
  const SigpipeBlock sigpipe_block;

  auto in = make_pipe();
  if (!in) return std::unexpected(ChildError{ChildErrorKind::spawn, in.error()});
  auto out = make_pipe();
  if (!out) return std::unexpected(ChildError{ChildErrorKind::spawn, out.error()});
  auto err = make_pipe();
  if (!err) return std::unexpected(ChildError{ChildErrorKind::spawn, err.error()});

  SpawnSetup setup;
  // The child gets the read end of the input pipe and the write ends of the two output pipes.
  if (int e = setup.prepare(in->read_end.get(), out->write_end.get(), err->write_end.get())) {
    return std::unexpected(ChildError{ChildErrorKind::spawn, e});
  }

  // argv holds pointers into argv_storage, which must outlive the spawn call; argv[0] is the
  // program exactly as given.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program.native());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A name without '/' is searched on PATH by posix_spawnp. Any path with a slash, even a relative
  // one such as bin/x, is used as given.
  const bool bare_name = program.native().find('/') == std::string::npos;
  const int spawn_error =
      bare_name ? ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ)
                : ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
  if (spawn_error != 0) return std::unexpected(ChildError{ChildErrorKind::spawn, spawn_error});
  // From here on, every return path kills and reaps the child through Child's destructor at the
  // latest.
  Child child(pid);

  // The parent must close the child's ends. If it kept its own copies of the output write ends,
  // reads would never see end of file.
  in->read_end.reset();
  out->write_end.reset();
  err->write_end.reset();
  Fd to_child = std::move(in->write_end);
  Fd from_stdout = std::move(out->read_end);
  Fd from_stderr = std::move(err->read_end);
  for (const Fd* fd : {&to_child, &from_stdout, &from_stderr}) {
    if (int e = set_nonblocking(*fd)) return std::unexpected(ChildError{ChildErrorKind::wait, e});
  }

  ChildOutput result;
  std::size_t written = 0;
  // Empty input closes the child's stdin at once, so the child sees end of file without any write.
  if (input.empty()) to_child.reset();
  std::array<char, 65536> buffer;

  // Kills and reaps the child before the error is returned, so the child never outlives a failed
  // run.
  auto fail = [&](ChildErrorKind kind, int error) {
    child.kill_and_reap();
    return std::unexpected(ChildError{kind, error});
  };

  while (to_child.open() || from_stdout.open() || from_stderr.open()) {
    // Only open streams are polled, so count runs from 1 to 3 and the entries are packed from
    // index 0.
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (to_child.open()) fds[count++] = {to_child.get(), POLLOUT, 0};
    if (from_stdout.open()) fds[count++] = {from_stdout.get(), POLLIN, 0};
    if (from_stderr.open()) fds[count++] = {from_stderr.get(), POLLIN, 0};
    const int wait_ms = remaining_ms(deadline);
    // Checked before every poll, so the run stops at the deadline even while descriptors keep
    // turning ready.
    if (wait_ms == 0) return fail(ChildErrorKind::timed_out, 0);
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0) {
      // An interrupted poll is retried with a freshly computed remaining time.
      if (errno == EINTR) continue;
      return fail(ChildErrorKind::wait, errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      // POLLHUP and POLLERR count as ready too. A hung-up output pipe reads 0 bytes, and a write
      // to an input pipe with no reader fails with EPIPE, since SIGPIPE is blocked.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child.get()) {
        // Writes what the pipe will take of the unsent tail. Non-blocking mode can return a short
        // count, such as 4096 of 10000 bytes; written becomes 4096 and the rest waits for a later
        // round.
        const ssize_t n = ::write(to_child.get(), input.data() + written, input.size() - written);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return fail(ChildErrorKind::write_input, errno);
        }
        written += static_cast<std::size_t>(n);
        // Closing our end is what tells the child its input is complete.
        if (written == input.size()) to_child.reset();
        continue;
      }
      // Any other ready entry is one of the output pipes; matching the fd picks which one, and the
      // sink follows from it.
      Fd& source = fds[i].fd == from_stdout.get() ? from_stdout : from_stderr;
      std::string& sink = &source == &from_stdout ? result.standard_output : result.standard_error;
      const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(ChildErrorKind::wait, errno);
      }
      // A read of 0 bytes means every writer of that pipe has closed it.
      if (n == 0) {
        source.reset();
      } else {
        keep(sink, buffer.data(), static_cast<std::size_t>(n), limits.max_output_bytes);
      }
    }
  }

  // Both streams are closed, yet the child may still linger (or have handed
  // its descriptors away): the deadline covers the wait for its exit too.
  for (;;) {
    // try_reap runs before each wait, so a child that has already exited is collected at once.
    auto reaped = child.try_reap();
    if (!reaped) return fail(ChildErrorKind::wait, reaped.error());
    if (*reaped) {
      result.wait_status = **reaped;
      return result;
    }
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) return fail(ChildErrorKind::timed_out, 0);
    // The pidfd turns readable once the child exits, and the next round's try_reap then collects
    // the status. An EINTR simply repeats the loop.
    if (child.pidfd().open()) {
      pollfd pfd{child.pidfd().get(), POLLIN, 0};
      if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return fail(ChildErrorKind::wait, errno);
    } else {
      // Kernels without pidfd: look again shortly.
      ::poll(nullptr, 0, std::min(wait_ms, 10));
    }
  }
}

}  // namespace corvane
