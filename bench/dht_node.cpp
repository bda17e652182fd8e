// One of our DHT nodes as its own process, for bench/dht_vs_js.sh: a swarm
// on a QUIC endpoint on 127.0.0.1 with Kademlia, identify and ping, composed
// as the programs compose them. Driven by JSON lines on stdin; answers each
// with one JSON line on stdout, so that the script can drive js-libp2p peers
// (tests/interop/dht_bench.mjs) with the very same lines.
//
//   start      -> {"event":"ready","peer_id":..,"addrs":[..]}
//   {"cmd":"bootstrap","id":N,"addr":A}   dials A (with /p2p/); answered when
//                                         the bootstrap it starts has finished
//   {"cmd":"put","id":N,"key":K,"value":V}
//   {"cmd":"get","id":N,"key":K,"value":V} ok only if V was found
//   {"cmd":"table","id":N}
//   answers    -> {"id":N,"ok":..,"ms":..,"hops":..,...}
//
// Times are taken in this process from the command's arrival to the query's
// final event. The process ends when stdin closes.
//
// Usage: bench_dht_node [--threads N]

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/support/quic_dht_node.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace p2p::kad;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Driver {
 public:
  void reply(const json& answer) {
    std::lock_guard lock(out_mutex_);
    std::cout << answer.dump() << '\n' << std::flush;
  }

  // Runs on the node's loop.
  void on_kad(const KadEvent& event) {
    std::lock_guard lock(mutex_);
    if (const auto* boot = std::get_if<BootstrapFinished>(&event)) {
      if (!bootstrap_pending_) return;
      reply({{"id", *bootstrap_pending_},
             {"ok", !boot->error},
             {"ms", ms_since(bootstrap_started_)},
             {"table", boot->routing_table_size}});
      bootstrap_pending_.reset();
    } else if (const auto* put = std::get_if<PutRecordFinished>(&event)) {
      auto it = pending_.find(put->id);
      if (it == pending_.end()) return;
      reply({{"id", it->second.command},
             {"ok", !put->error},
             {"ms", ms_since(it->second.started)},
             {"hops", put->stats.hops},
             {"stored_at", put->stored_at},
             {"requests", put->stats.requests}});
      pending_.erase(it);
    } else if (const auto* found = std::get_if<GetRecordFound>(&event)) {
      auto it = pending_.find(found->id);
      if (it == pending_.end()) return;
      it->second.found = found->record.value == it->second.expected;
      it->second.hops = found->stats.hops;
      it->second.local = !found->peer;
    } else if (const auto* done = std::get_if<GetRecordFinished>(&event)) {
      auto it = pending_.find(done->id);
      if (it == pending_.end()) return;
      reply({{"id", it->second.command},
             {"ok", !done->error && it->second.found},
             {"ms", ms_since(it->second.started)},
             {"hops", it->second.hops},
             {"local", it->second.local},
             {"requests", done->stats.requests}});
      pending_.erase(it);
    }
  }

  // Runs on the main thread, one stdin line at a time.
  void command(testsupport::QuicDhtNode& node, const std::string& line) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      reply({{"error", "not a JSON object"}});
      return;
    }
    const auto id = request.value("id", std::uint64_t{0});
    const auto cmd = request.value("cmd", std::string());
    std::lock_guard lock(mutex_);
    const auto started = Clock::now();
    if (cmd == "bootstrap") {
      const auto address = p2p::Multiaddr::parse(request.value("addr", std::string()));
      if (!address || !node.swarm().dial(*address)) {
        reply({{"id", id}, {"ok", false}, {"error", "cannot dial"}});
        return;
      }
      bootstrap_pending_ = id;
      bootstrap_started_ = started;
    } else if (cmd == "put") {
      Record record{bytes(request.value("key", std::string())), bytes(request.value("value", std::string())), {}};
      auto query = node.kad().put_record(std::move(record));
      if (!query) {
        reply({{"id", id}, {"ok", false}, {"error", fmt::format("{}", query.error())}});
        return;
      }
      pending_[*query] = Pending{id, started, {}, false, 0, false};
    } else if (cmd == "get") {
      const auto query = node.kad().get_record(bytes(request.value("key", std::string())));
      pending_[query] = Pending{id, started, bytes(request.value("value", std::string())), false, 0, false};
    } else if (cmd == "table") {
      reply({{"id", id}, {"ok", true}, {"table", node.kad().routing_table_peers().size()}});
    } else {
      reply({{"id", id}, {"ok", false}, {"error", "unknown command"}});
    }
  }

 private:
  struct Pending {
    std::uint64_t command = 0;
    Clock::time_point started;
    std::vector<std::uint8_t> expected;
    bool found = false;
    std::size_t hops = 0;
    bool local = false;  // our own copy answered
  };

  static double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  std::mutex out_mutex_;
  // Held from a query's start until its id is recorded, so that its events
  // wait for the record.
  std::mutex mutex_;
  std::map<QueryId, Pending> pending_;
  std::optional<std::uint64_t> bootstrap_pending_;
  Clock::time_point bootstrap_started_;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
  }
  asio::thread_pool pool(static_cast<std::size_t>(threads));
  Driver driver;
  testsupport::QuicDhtNode node(pool.get_executor(), testsupport::QuicDhtNodeConfig{},
                                [&driver](const KadEvent& e) { driver.on_kad(e); });
  const auto address = node.listen();
  if (!address) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  driver.reply({{"event", "ready"},
                {"peer_id", node.peer_id().to_string()},
                {"addrs", json::array({address->to_string()})}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) driver.command(node, line);
  }
  // Nothing to flush or save: leave without tearing the node down.
  std::cout << std::flush;
  _exit(0);
}
