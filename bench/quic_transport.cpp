// Two of our QUIC endpoints on loopback: throughput over one and over 16
// streams (with the CPU time both ends spent per GiB moved), new connections per second (one dialer dialing one connection
// after another, and 16 dialers, each its own identity and UDP socket, doing
// so side by side), and the idle RSS of a node process. Prints one JSON
// object; bench/quic_vs_js.sh puts it beside the same figures for js-libp2p
// peers measured the same way.
//
// Usage: bench_quic_transport [--mib N] [--handshakes N]
//        bench_quic_transport --idle   (a listening node that waits on stdin)

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "p2p/quic/transport.h"
#include "p2p/io/stream_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParallelDialers = 16;

asio::awaitable<void> sink_stream(std::shared_ptr<p2p::Stream> s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  std::uint8_t reply[8];
  std::memcpy(reply, &total, 8);
  co_await p2p::write_all(*s, reply);
  co_await s->close_write();
}

asio::awaitable<void> sink_connection(std::shared_ptr<p2p::Connection> c) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, sink_stream(std::move(*s)), asio::detached);
  }
}

// Holds the transport: it may still be waiting to accept when run() returns.
asio::awaitable<void> sink_server(std::shared_ptr<p2p::QuicTransport> t) {
  for (;;) {
    auto c = co_await t->accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, sink_connection(*c), asio::detached);
  }
}

asio::awaitable<bool> send_one(std::shared_ptr<p2p::Connection> c, std::uint64_t bytes) {
  auto s = co_await c->open_stream();
  if (!s) co_return false;
  std::vector<std::uint8_t> chunk(256 * 1024, 7);
  while (bytes > 0) {
    const auto n = std::min<std::uint64_t>(bytes, chunk.size());
    if (!co_await p2p::write_all(**s, {chunk.data(), n})) co_return false;
    bytes -= n;
  }
  if (!co_await (*s)->close_write()) co_return false;
  auto reply = co_await p2p::read_to_end(**s, 8);
  co_return reply && reply->size() == 8;
}

// Resolves once `count` spawned tasks reported back, from whatever thread,
// also when they all did before anyone waits.
struct Countdown {
  explicit Countdown(asio::any_io_executor ex, int n) : finished(ex, 1), left(n) {}
  void done() {
    if (--left == 0) finished.try_send(asio::error_code{}, true);
  }
  asio::awaitable<void> wait() { co_await finished.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> finished;
  std::atomic<int> left;
};

asio::awaitable<void> send_and_count(std::shared_ptr<p2p::Connection> c, std::uint64_t bytes,
                                     std::shared_ptr<Countdown> cd, std::shared_ptr<std::atomic<bool>> ok) {
  const bool sent = co_await send_one(std::move(c), bytes);
  if (!sent) *ok = false;
  cd->done();
}

asio::awaitable<void> dial_loop(std::shared_ptr<p2p::QuicTransport> t, p2p::Multiaddr addr, int count,
                                std::shared_ptr<std::atomic<int>> next, std::shared_ptr<Countdown> cd,
                                std::shared_ptr<std::atomic<bool>> ok) {
  while ((*next)++ < count) {
    auto c = co_await t->dial(addr, std::nullopt);
    if (!c) {
      *ok = false;
      break;
    }
    (*c)->close();
  }
  cd->done();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system time of the whole process: both endpoints live in it.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

asio::awaitable<std::string> run(int mib, int handshakes) {
  auto ex = co_await asio::this_coro::executor;
  const auto loopback = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  std::shared_ptr<p2p::QuicTransport> server = p2p::make_quic_transport(ex, p2p::Keypair::generate_ed25519());
  // The first dialer also carries the throughput runs.
  std::vector<std::shared_ptr<p2p::QuicTransport>> dialers;
  for (int i = 0; i < kParallelDialers; ++i) {
    dialers.push_back(p2p::make_quic_transport(ex, p2p::Keypair::generate_ed25519()));
    dialers.back()->listen(loopback);
  }
  auto client = dialers.front();
  auto addrs = server->listen(loopback);
  if (!addrs) co_return std::string("{\"error\":\"listen\"}");
  asio::co_spawn(ex, sink_server(server), asio::detached);
  const auto addr = addrs->front();
  auto conn = co_await client->dial(addr, std::nullopt);
  if (!conn) co_return std::string("{\"error\":\"dial\"}");

  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
  auto ok = std::make_shared<std::atomic<bool>>(true);
  const double gib = mib / 1024.0;
  auto t0 = Clock::now();
  auto cpu0 = cpu_seconds();
  const bool sent = co_await send_one(*conn, bytes);
  if (!sent) *ok = false;
  const double one = mib / seconds_since(t0);
  const double one_cpu = (cpu_seconds() - cpu0) / gib;

  auto cd = std::make_shared<Countdown>(ex, 16);
  t0 = Clock::now();
  cpu0 = cpu_seconds();
  for (int i = 0; i < 16; ++i) asio::co_spawn(ex, send_and_count(*conn, bytes / 16, cd, ok), asio::detached);
  co_await cd->wait();
  const double sixteen = mib / seconds_since(t0);
  const double sixteen_cpu = (cpu_seconds() - cpu0) / gib;

  double rates[2];
  for (int k = 0; k < 2; ++k) {
    const int parallel = k == 0 ? 1 : kParallelDialers;
    auto next = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<Countdown>(ex, parallel);
    t0 = Clock::now();
    for (int i = 0; i < parallel; ++i) {
      asio::co_spawn(ex, dial_loop(dialers[static_cast<std::size_t>(i)], addr, handshakes, next, done, ok),
                     asio::detached);
    }
    co_await done->wait();
    rates[k] = handshakes / seconds_since(t0);
  }
  server->close();
  for (auto& d : dialers) d->close();
  co_return fmt::format(
      "{{\"one_stream_mib_s\":{:.1f},\"one_stream_cpu_s_gib\":{:.2f},\"sixteen_streams_mib_s\":{:.1f},"
      "\"sixteen_streams_cpu_s_gib\":{:.2f},\"sequential_conn_s\":{:.1f},\"parallel_conn_s\":{:.1f},\"ok\":{}}}",
      one, one_cpu, sixteen, sixteen_cpu, rates[0], rates[1], ok->load());
}

int idle_node() {
  asio::thread_pool pool(2);
  auto t = p2p::make_quic_transport(pool.get_executor(), p2p::Keypair::generate_ed25519());
  auto addrs = t->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  std::cout << "ready " << (addrs && !addrs->empty() ? addrs->front().to_string() : "") << std::endl;
  std::string line;
  std::getline(std::cin, line);
  t->close();
  pool.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 256, handshakes = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--idle") return idle_node();
    if (a == "--mib" && i + 1 < argc) mib = std::atoi(argv[++i]);
    if (a == "--handshakes" && i + 1 < argc) handshakes = std::atoi(argv[++i]);
  }
  // Two worker threads, like two peers: each endpoint keeps to its own strand.
  asio::thread_pool pool(2);
  auto result = asio::co_spawn(pool, run(mib, handshakes), asio::use_future).get();
  pool.join();
  std::cout << result << std::endl;
  return 0;
}
