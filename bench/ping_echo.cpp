// CPU cost of echoing bytes over the ping protocol between two of our nodes
// on loopback QUIC: a swarm with Ping echoes what a second swarm sends on a
// "/ipfs/ping/1.0.0" stream, 32 bytes at a time, as every ping peer does.
// Both nodes run in this process on one runtime shaped like the programs'
// (one io_context, a thread per core), so the CPU time taken from getrusage
// is what the two of them spend together.
//
// Two ways of sending, each moving --kib KiB each way (1 MiB unless told):
//   round trips: one 32-byte ping, wait for its echo, the next (a pinger's
//                pattern, with no pause between pings);
//   pipelined:   32-byte pings written back to back while a reader takes
//                the echoes.
//
// Usage: bench_ping_echo [--kib N] [--threads N]

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p/io/stream_io.h"
#include "p2p/ping/ping.h"
#include "p2p/quic/transport.h"
#include "p2p/swarm/swarm.h"

namespace {

using Clock = std::chrono::steady_clock;
using Payload = std::array<std::uint8_t, p2p::kPingPayloadBytes>;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Figures {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

// Starts the clocks when made, reads them when asked.
struct Meter {
  Clock::time_point wall0 = Clock::now();
  double cpu0 = cpu_seconds();
  Figures done(bool ok) const {
    return {std::chrono::duration<double>(Clock::now() - wall0).count(), cpu_seconds() - cpu0, ok};
  }
};

Payload numbered(std::uint64_t i) {
  Payload p{};
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i >> (8 * (k % 8)));
  return p;
}

asio::awaitable<Figures> round_trips(p2p::Stream& s, std::uint64_t pings) {
  Meter m;
  for (std::uint64_t i = 0; i < pings; ++i) {
    const Payload out = numbered(i);
    Payload back{};
    const auto w = co_await p2p::write_all(s, out);
    if (!w) co_return m.done(false);
    const auto r = co_await p2p::read_exact(s, back);
    if (!r || back != out) co_return m.done(false);
  }
  co_return m.done(true);
}

asio::awaitable<bool> write_pings(p2p::Stream& s, std::uint64_t pings) {
  for (std::uint64_t i = 0; i < pings; ++i) {
    const Payload out = numbered(i);
    const auto w = co_await p2p::write_all(s, out);
    if (!w) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> read_echoes(p2p::Stream& s, std::uint64_t pings) {
  for (std::uint64_t i = 0; i < pings; ++i) {
    Payload back{};
    const auto r = co_await p2p::read_exact(s, back);
    if (!r || back != numbered(i)) co_return false;
  }
  co_return true;
}

asio::awaitable<Figures> pipelined(p2p::Stream& s, std::uint64_t pings) {
  using namespace asio::experimental::awaitable_operators;
  Meter m;
  const auto [written, echoed] = co_await (write_pings(s, pings) && read_echoes(s, pings));
  co_return m.done(written && echoed);
}

std::string row(const char* name, double mib, const Figures& f) {
  // Bytes moved: every byte went out and came back.
  const double gib = 2 * mib / 1024;
  return fmt::format("{:14}{:>10.3f}{:>10.3f}{:>10.1f}{:>12.1f}{}", name, f.wall, f.cpu, 2 * mib / f.wall,
                     f.cpu / gib, f.ok ? "" : "  (failed)");
}

asio::awaitable<std::string> run(int kib) {
  const double mib = kib / 1024.0;
  auto ex = co_await asio::this_coro::executor;
  const auto loopback = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  auto server_keys = p2p::Keypair::generate_ed25519();
  auto client_keys = p2p::Keypair::generate_ed25519();
  // Ping streams alone do not keep a connection open: a long idle time-out
  // keeps it for a slow run.
  p2p::SwarmConfig patient;
  patient.idle_connection_timeout = std::chrono::hours(1);
  p2p::Swarm server(ex, server_keys, p2p::make_quic_transport(ex, server_keys), patient, {});
  p2p::Ping ping(server, p2p::PingConfig{}, {});
  p2p::Swarm client(ex, client_keys, p2p::make_quic_transport(ex, client_keys), {}, {});
  if (!server.listen_on(loopback)) co_return std::string("cannot listen");
  std::vector<p2p::Multiaddr> addrs;
  for (int i = 0; i < 500 && addrs.empty(); ++i) {
    addrs = server.listen_addresses();
    if (addrs.empty()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  if (addrs.empty()) co_return std::string("no listen address");
  auto opened = co_await client.new_stream(server_keys.peer_id(), std::string(p2p::kPingProtocol), addrs);
  if (!opened) co_return "cannot open a ping stream: " + opened.error().message;
  auto& s = **opened;
  const std::uint64_t pings = (static_cast<std::uint64_t>(kib) << 10) / p2p::kPingPayloadBytes;
  // One exchange first: negotiation and connection set-up are not measured.
  (void)co_await round_trips(s, 1);
  const auto rt = co_await round_trips(s, pings);
  const auto pl = co_await pipelined(s, pings);
  s.reset();
  client.close();
  server.close();
  co_return fmt::format("{:14}{:>10}{:>10}{:>10}{:>12}\n{}\n{}", fmt::format("{} KiB echo", kib), "wall s",
                        "CPU s", "MiB/s", "CPU s/GiB", row("round trips", mib, rt), row("pipelined", mib, pl));
}

}  // namespace

int main(int argc, char** argv) {
  int kib = 1024;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--kib") kib = std::max(1, std::atoi(argv[++i]));
    else if (a == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  auto result = asio::co_spawn(io, run(kib), asio::use_future).get();
  work.reset();
  io.stop();
  workers.clear();
  std::cout << result << std::endl;
  return 0;
}
