// Cost of the largest request a shard node accepts: a command carrying the
// maximum input_data, wrapped in a message, parsed twice on the way in.

#include <benchmark/benchmark.h>

#include "messages/command_protocol.h"
#include "messages/command_validation.h"
#include "json/json.h"
#include "messages/message.h"

namespace {

using namespace corvane;

Command big_command(char fill) {
  return Command{.command = "EXECUTE_TASK", .request_id = "r", .from = "c", .to = std::nullopt, .timestamp = 1,
                 .params = {{"task_type", "ai_inference"}, {"input_data", std::string(kMaxInputDataBytes, fill)}}};
}

// Plain text, or control bytes that every layer must escape.
std::string message_body(char fill) { return json::write(JsonMessage::create("c", json::write(big_command(fill)))); }

void BM_ReadLargestRequest(benchmark::State& state) {
  const std::string body = message_body(static_cast<char>(state.range(0)));
  for (auto _ : state) {
    auto message = parse_json_message(body);
    auto command = parse_command(message->message);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadLargestRequest)->Arg('a')->Arg('\x01')->Unit(benchmark::kMillisecond);

void BM_WriteLargestRequest(benchmark::State& state) {
  const Command command = big_command(static_cast<char>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = json::write(JsonMessage::create("c", json::write(command)));
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteLargestRequest)->Arg('a')->Arg('\x01')->Unit(benchmark::kMillisecond);

void BM_WriteDoubles(benchmark::State& state) {
  std::vector<double> samples;
  for (int i = 0; i < 1000; ++i) samples.push_back(i * 0.37 + 1e-7 * i);
  for (auto _ : state) benchmark::DoNotOptimize(json::write(samples));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_WriteDoubles);

}  // namespace

BENCHMARK_MAIN();
