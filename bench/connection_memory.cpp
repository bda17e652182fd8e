// Memory one open connection holds while it idles, on loopback.
//
// A listener runs in a child process of its own; the parent dials it N times
// and keeps every connection open. The listener's growth in resident memory
// and in heap bytes in use (mallinfo2), divided by N, is the cost of one
// inbound connection; for the plain transport the parent's own growth is the
// cost of one outbound connection. Two stacks:
//   transport  our QUIC transport alone: one dialing transport, and on each
//              connection one short stream exchange, then nothing;
//   dht        a DHT node as the programs compose it (swarm, Kademlia,
//              identify, ping), dialed by N such nodes, each its own peer.
// Resident memory is what the machine pays. Heap bytes in use can be more:
// ngtcp2 allocates its object pools in blocks it touches only in part.
//
// Usage: bench_connection_memory [--connections N] [--stack transport|dht|both]
//                                [--pause]
// --pause prints the listener's pid and waits for a line on stdin before the
// dials and again before the end, so that a heap profiler can attach to the
// listener (heaptrack -p PID) and see it hold every connection.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/quic_dht_node.h"
#include "p2p/quic/transport.h"
#include "p2p/io/stream_io.h"

namespace {

using namespace std::chrono_literals;

enum class StackKind { Transport, Dht };

constexpr std::string_view kind_name(StackKind kind) { return kind == StackKind::Transport ? "transport" : "dht"; }

const p2p::Multiaddr& loopback() {
  static const auto addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  return addr;
}

struct Usage {
  double rss_kib = 0;
  double heap_kib = 0;
  std::size_t connections = 0;
};

Usage own_usage(std::size_t connections) {
  Usage u;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stod(line.substr(6));
  }
  const auto mi = mallinfo2();
  u.heap_kib = static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0;
  u.connections = connections;
  return u;
}

// --- the listener -------------------------------------------------------------

asio::awaitable<void> echo_stream(std::shared_ptr<p2p::Stream> s) {
  auto request = co_await p2p::read_to_end(*s, 1024);
  if (request) co_await p2p::write_all(*s, *request);
  co_await s->close_write();
}

asio::awaitable<void> serve_connection(std::shared_ptr<p2p::Connection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<p2p::QuicTransport> t,
                                  std::shared_ptr<std::atomic<std::size_t>> accepted) {
  for (;;) {
    auto c = co_await t->accept();
    if (!c) co_return;
    ++*accepted;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(*c), asio::detached);
  }
}

// Answers "stats" lines on `in` with "<rss KiB> <heap KiB> <connections>"
// until `in` closes.
void listener_loop(StackKind kind, int in, int out) {
  asio::thread_pool pool(2);
  std::shared_ptr<p2p::QuicTransport> transport;
  auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<testsupport::QuicDhtNode> node;
  std::string address;
  if (kind == StackKind::Transport) {
    transport = p2p::make_quic_transport(pool.get_executor(), p2p::Keypair::generate_ed25519());
    auto addrs = transport->listen(loopback());
    if (addrs && !addrs->empty()) address = addrs->front().to_string();
    asio::co_spawn(pool, accept_loop(transport, accepted), asio::detached);
  } else {
    node = std::make_unique<testsupport::QuicDhtNode>(pool.get_executor(), testsupport::QuicDhtNodeConfig{}, nullptr);
    if (auto a = node->listen()) address = a->to_string();
  }
  FILE* reply = fdopen(out, "w");
  FILE* requests = fdopen(in, "r");
  fmt::print(reply, "ready {}\n", address);
  std::fflush(reply);
  char line[64];
  while (std::fgets(line, sizeof line, requests)) {
    const std::size_t connections = node ? node->swarm().connected_peers().size() : accepted->load();
    const auto u = own_usage(connections);
    fmt::print(reply, "{:.0f} {:.0f} {}\n", u.rss_kib, u.heap_kib, u.connections);
    std::fflush(reply);
  }
  std::fclose(requests);
  std::fclose(reply);
  // Leave the node to the process's end, as the programs do.
  if (node) node.release();
  pool.stop();
  pool.join();
}

// The parent's handle on the listener, in a child process or on a thread.
class Listener {
 public:
  explicit Listener(StackKind kind) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
    // Forked before this process starts any thread of its own.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      listener_loop(kind, down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
    char line[256];
    if (!std::fgets(line, sizeof line, from_) || std::string_view(line).substr(0, 6) != "ready ") {
      throw std::runtime_error("the listener did not start");
    }
    std::string text(line + 6);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) throw std::runtime_error("the listener has no address");
    address_ = *addr;
  }

  ~Listener() {
    std::fclose(to_);
    std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  const p2p::Multiaddr& address() const { return address_; }
  pid_t pid() const { return pid_; }

  Usage usage() {
    fmt::print(to_, "stats\n");
    std::fflush(to_);
    Usage u;
    if (std::fscanf(from_, "%lf %lf %zu", &u.rss_kib, &u.heap_kib, &u.connections) != 3) {
      throw std::runtime_error("the listener did not answer");
    }
    return u;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  p2p::Multiaddr address_;
};

// --- the dialers --------------------------------------------------------------

asio::awaitable<bool> dial_and_exchange(std::shared_ptr<p2p::QuicTransport> t, p2p::Multiaddr addr,
                                        std::shared_ptr<std::vector<std::shared_ptr<p2p::Connection>>> kept) {
  auto c = co_await t->dial(addr, std::nullopt);
  if (!c) co_return false;
  kept->push_back(*c);
  auto s = co_await (*c)->open_stream();
  if (!s) co_return false;
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  if (!co_await p2p::write_all(**s, hello)) co_return false;
  if (!co_await (*s)->close_write()) co_return false;
  auto echo = co_await p2p::read_to_end(**s, 1024);
  co_return echo && echo->size() == sizeof hello;
}

asio::awaitable<bool> dial_all(std::shared_ptr<p2p::QuicTransport> t, p2p::Multiaddr addr, int n,
                               std::shared_ptr<std::vector<std::shared_ptr<p2p::Connection>>> kept) {
  for (int i = 0; i < n; ++i) {
    const bool ok = co_await dial_and_exchange(t, addr, kept);
    if (!ok) co_return false;
  }
  co_return true;
}

// Polls the listener until it counts `n` connections, then gives the
// exchanges that follow a connection (identify, the Kademlia bootstrap) time
// to finish.
bool wait_for_connections(Listener& listener, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (listener.usage().connections < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);
  return true;
}

void print_row(std::string_view side, const Usage& before, const Usage& after, int n) {
  fmt::print("  {:<34}{:>10.1f}{:>11.1f}\n", side, (after.rss_kib - before.rss_kib) / n,
             (after.heap_kib - before.heap_kib) / n);
}

void pause_for(std::string_view what, const Listener& listener) {
  fmt::print(stderr, "listener pid {}; press enter {}\n", listener.pid(), what);
  std::string line;
  std::getline(std::cin, line);
}

bool measure(StackKind kind, int n, bool pause) {
  Listener listener(kind);
  if (pause) pause_for("to dial", listener);
  std::this_thread::sleep_for(500ms);
  const Usage listener_before = listener.usage();
  asio::thread_pool pool(2);
  bool ok = true;
  Usage dialer_before, dialer_after;
  std::shared_ptr<p2p::QuicTransport> transport;
  auto kept = std::make_shared<std::vector<std::shared_ptr<p2p::Connection>>>();
  std::vector<std::unique_ptr<testsupport::QuicDhtNode>> nodes;
  if (kind == StackKind::Transport) {
    // Dials from a listening socket, as a node does.
    transport = p2p::make_quic_transport(pool.get_executor(), p2p::Keypair::generate_ed25519());
    ok = transport->listen(loopback()).has_value();
    dialer_before = own_usage(0);
    ok = ok && asio::co_spawn(pool, dial_all(transport, listener.address(), n, kept), asio::use_future).get();
  } else {
    for (int i = 0; i < n; ++i) {
      nodes.push_back(
          std::make_unique<testsupport::QuicDhtNode>(pool.get_executor(), testsupport::QuicDhtNodeConfig{}, nullptr));
      ok = ok && nodes.back()->listen() && nodes.back()->swarm().dial(listener.address());
    }
  }
  ok = ok && wait_for_connections(listener, static_cast<std::size_t>(n));
  const Usage listener_after = listener.usage();
  dialer_after = own_usage(kept->size());

  fmt::print("{} stack, {} connections\n", kind_name(kind), n);
  fmt::print("  {:<34}{:>10}{:>11}\n", "per connection, KiB", "RSS", "heap");
  print_row("listener, inbound", listener_before, listener_after, n);
  if (kind == StackKind::Transport) print_row("dialer, outbound", dialer_before, dialer_after, n);
  if (!ok) fmt::print("  warning: not every connection was made ({} of {})\n", listener_after.connections, n);
  std::fflush(stdout);
  if (pause) pause_for("to finish", listener);

  if (transport) transport->close();
  for (auto& node : nodes) node->swarm().close();
  pool.stop();
  pool.join();
  // The nodes' handlers are gone with the pool; nothing runs into them now.
  nodes.clear();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  std::string stack = "both";
  bool pause = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--connections" && i + 1 < argc) n = std::max(1, std::atoi(argv[++i]));
    if (a == "--stack" && i + 1 < argc) stack = argv[++i];
    if (a == "--pause") pause = true;
  }
  bool ok = true;
  if (stack == "transport" || stack == "both") ok = measure(StackKind::Transport, n, pause) && ok;
  if (stack == "dht" || stack == "both") ok = measure(StackKind::Dht, n, pause) && ok;
  return ok ? 0 : 1;
}
