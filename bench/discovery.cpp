// The discovery view's work per DHT record found and per status printed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "discovery/dht_keys.h"
#include "discovery/kademlia_shard_discovery.h"
#include "console/log_text.h"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

corvane::ShardAnnouncement announcement(std::uint32_t shard, std::uint32_t total, int replica) {
  corvane::ShardCapabilities caps;
  caps.cpu_cores = 8 + replica;
  caps.memory_total_mb = 16384;
  caps.memory_available_mb = 8192;
  caps.reputation = 1.0;
  caps.max_concurrent = 4;
  return *corvane::ShardAnnouncement::create(fmt::format("12D3KooWpeer{}", replica), shard, total, 80,
                                             "/ip4/127.0.0.1/udp/4001/quic-v1", "llama-70b", caps, kNow);
}

// Parsing, checking and storing one record; the printed line goes to a
// discarded stdout.
void BM_ProcessShardRecord(benchmark::State& state) {
  auto view = corvane::KademliaShardDiscovery::with_expected_shards("main", 8, [] { return kNow; });
  const auto a = announcement(3, 8, 0);
  const auto record = view.create_announcement_record(a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(view.process_shard_record(record.key, record.value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.value.size()));
}
BENCHMARK(BM_ProcessShardRecord);

// The status of a cluster of `shards` shards with `replicas` nodes each.
void BM_Status(benchmark::State& state) {
  const auto shards = static_cast<std::uint32_t>(state.range(0));
  const auto replicas = static_cast<int>(state.range(1));
  auto view = corvane::KademliaShardDiscovery::with_expected_shards("main", shards, [] { return kNow; });
  for (std::uint32_t s = 0; s < shards; ++s) {
    for (int r = 0; r < replicas; ++r) {
      const auto record = view.create_announcement_record(announcement(s, shards, r));
      view.process_shard_record(record.key, record.value);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(view.status());
}
BENCHMARK(BM_Status)->Args({4, 1})->Args({32, 8})->Args({256, 64});

void BM_LogText(benchmark::State& state) {
  const std::string text = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo caf\xc3\xa9 \xe2\x9c\x93";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::log_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LogText);

}  // namespace

int main(int argc, char** argv) {
  // The view prints a line per record stored; keep it off the report.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
