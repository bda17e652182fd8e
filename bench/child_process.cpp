// Cost of one bounded child run: start, feed the input while draining the
// output, reap. /bin/cat echoes its input, so every byte crosses both pipes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "inference/child_process.h"

namespace {

void BM_ChildRoundTrip(benchmark::State& state) {
  const std::string input(static_cast<std::size_t>(state.range(0)), 'p');
  const corvane::ChildLimits limits{.time_limit = std::chrono::seconds(60), .max_output_bytes = input.size()};
  for (auto _ : state) {
    auto out = corvane::run_child_process("/bin/cat", {}, input, limits);
    if (!out || out->standard_output.size() != input.size()) {
      state.SkipWithError("cat did not echo its input");
      break;
    }
    benchmark::DoNotOptimize(out->standard_output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_ChildRoundTrip)->Arg(16)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
