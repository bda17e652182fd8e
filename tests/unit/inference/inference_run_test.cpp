#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tessivar/ai_inference_async.h"
#include "inference/ai_inference_handler.h"
#include "inference/llama_cpp_runner.h"
#include "scratch_dir.h"

namespace {

using corvane::AIInferenceRequest;
using corvane::Environment;
using corvane::InferenceConfig;
using corvane::JsonMap;
using corvane::JsonValue;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// Keys come back in the map's own iteration order, so the key-list checks below also pin that
// order.
std::vector<std::string> keys_of(const JsonMap& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// A machine laid out in a scratch directory: optionally a llama-cli on the
// search path and a model in the model cache.
struct Machine {
  ScratchDir scratch;
  // Only PATH is set, so the search for llama-cli can reach only the scratch bin directory through
  // the search path.
  std::map<std::string, std::string, std::less<>> vars;

  Machine(std::optional<std::string> cli_mode, bool model) {
    vars["PATH"] = (scratch.path() / "bin").string();
    if (cli_mode) {
      scratch.fake_cli("bin/llama-cli");
      scratch.file("bin/llama-cli.mode", *cli_mode);
    }
    if (model) scratch.file("models_cache/llama-8b.gguf");
  }
  // The scratch root is the working directory, so the models_cache path above is looked up
  // relative to it.
  InferenceConfig config() const { return InferenceConfig{.working_dir = scratch.path()}; }
  Environment env() const { return Environment(vars); }
  std::string model_path() const { return (scratch.path() / "models_cache/llama-8b.gguf").string(); }
  std::string cli_path() const { return (scratch.path() / "bin/llama-cli").string(); }
};

AIInferenceRequest request_with(JsonValue input) {
  return AIInferenceRequest{.model_name = "llama-8b", .input_data = std::move(input)};
}

struct PlaceholderCase {
  std::string name;
  JsonValue input;
  bool cli;
  bool model;
  std::string output;
  std::string reason;
};

// Each case expects the mock backend, with fallback_reason naming what is missing. With both
// present, non-string input still falls back with "unknown". An array reports its size, so
// [1,"two",{}] gives "batch of 3 items", and other non-strings give a bare "AI Response". A blank
// string is echoed as is.
TEST(InferenceRun, PlaceholderAnswers) {
  const std::vector<PlaceholderCase> cases{
      {"string without either", "Hello there", false, false, "AI Response to: Hello there", "missing_llama_cli_and_model"},
      {"blank string without llama-cli", "   ", false, true, "AI Response to:    ", "missing_llama_cli"},
      {"string without model", "Hi", true, false, "AI Response to: Hi", "missing_model"},
      {"array of three", JsonValue::parse("[1,\"two\",{}]"), false, false, "AI Response to batch of 3 items",
       "missing_llama_cli_and_model"},
      {"array with both present", JsonValue::parse("[1]"), true, true, "AI Response to batch of 1 items", "unknown"},
      {"null with both present", nullptr, true, true, "AI Response", "unknown"},
      {"number", 42, false, true, "AI Response", "missing_llama_cli"},
      {"object", JsonValue::object(), true, false, "AI Response", "missing_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(c.cli ? std::optional<std::string>("answer") : std::nullopt, c.model);
    auto result = corvane::run_ai_inference(request_with(c.input), machine.config(), machine.env());
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const JsonMap& r = *result;
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"backend", "fallback_reason", "latency_ms", "llama_cli_found", "model",
                                                    "output", "resolved_model_path", "tokens_used"}));
    EXPECT_EQ(r.at("output"), JsonValue(c.output));
    EXPECT_EQ(r.at("model"), JsonValue("llama-8b"));
    EXPECT_TRUE(r.at("tokens_used").is_number_unsigned());
    // tokens_used must be the unsigned number 100 in every case, not a signed or float 100.
    EXPECT_EQ(r.at("tokens_used"), JsonValue(100u));
    EXPECT_EQ(r.at("backend"), JsonValue("mock"));
    EXPECT_TRUE(r.at("latency_ms").is_number_float());
    EXPECT_GE(r.at("latency_ms").get<double>(), 0.0);
    EXPECT_EQ(r.at("llama_cli_found"), JsonValue(c.cli));
    // resolved_model_path is null whenever the model file is absent, whether or not llama-cli was
    // found.
    EXPECT_EQ(r.at("resolved_model_path"), c.model ? JsonValue(machine.model_path()) : JsonValue(nullptr));
    EXPECT_EQ(r.at("fallback_reason"), JsonValue(c.reason));
  }
}

// With both pieces present and a string prompt, a real run happens. A failing run, a blank prompt
// or bad request values must come back as errors instead of falling back to the mock reply.
TEST(InferenceRun, RealRuns) {
  struct Case {
    std::string name;
    std::string mode;
    AIInferenceRequest request;
    std::optional<std::string> output;
    std::string error;
  };
  // Starts from a default request and lets each case adjust only the fields it tests.
  auto with = [](auto change) {
    auto r = request_with("What is six times seven?");
    change(r);
    return r;
  };
  const std::vector<Case> cases{
      {"answer", "answer", with([](auto&) {}), "The answer is 42.", ""},
      {"defaults reach llama-cli", "args", with([](auto&) {}), "", ""},
      {"request values reach llama-cli", "args",
       with([](auto& r) {
         r.max_tokens = 12;
         r.temperature = 1.0;
         r.top_p = 0.25;
       }),
       "", ""},
      {"failure is not papered over", "fail", with([](auto&) {}), std::nullopt, "llama-cli failed: boom"},
      {"blank prompt", "answer", request_with("   "), std::nullopt, "Prompt is empty"},
      {"validation comes first", "answer", with([](auto& r) { r.top_p = 3; }), std::nullopt,
       "top_p must be between 0.0 and 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(c.mode, true);
    auto result = corvane::run_ai_inference(c.request, machine.config(), machine.env());
    if (!c.output) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const JsonMap& r = *result;
    // A real run has its own six keys, with none of the placeholder fields.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"backend", "latency_ms", "llama_cli", "model", "model_path", "output"}));
    EXPECT_EQ(r.at("backend"), JsonValue("llama.cpp"));
    EXPECT_EQ(r.at("model"), JsonValue("llama-8b"));
    EXPECT_EQ(r.at("llama_cli"), JsonValue(machine.cli_path()));
    EXPECT_EQ(r.at("model_path"), JsonValue(machine.model_path()));
    EXPECT_TRUE(r.at("latency_ms").is_number_float());
    std::string expected = *c.output;
    if (c.mode == "args") {
      expected = fmt::format("ARGS -m {} -n {} --temp {:.3f} --top-p {:.3f} -t {}", machine.model_path(),
                             c.request.max_tokens.value_or(256), c.request.temperature.value_or(0.7),
                             c.request.top_p.value_or(0.9), corvane::default_llama_threads());
    }
    EXPECT_EQ(r.at("output"), JsonValue(expected));
  }
}

// The awaitable form runs llama-cli off the runtime's thread: a timer on the
// same single-threaded io_context fires while the child is still running.
TEST(InferenceRun, AwaitableLeavesTheRuntimeFree) {
  Machine machine("sleep", true);
  InferenceConfig config = machine.config();
  config.limits.time_limit = std::chrono::seconds(3);

  asio::io_context io;
  bool timer_fired_first = false;
  bool inference_done = false;
  std::optional<std::expected<JsonMap, corvane::InferenceError>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await tessivar::run_ai_inference_async(request_with("hang"), config, machine.env());
        inference_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // If the inference blocked the single io_context thread, this 10 ms timer could only run
        // after inference_done was set, and timer_fired_first would stay false.
        asio::steady_timer timer(io, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        timer_fired_first = !inference_done;
      },
      asio::detached);
  // Returns once both detached coroutines have finished.
  io.run();
  EXPECT_TRUE(timer_fired_first);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text, "llama-cli timed out after 3 s and was stopped");
}

TEST(InferenceRun, AwaitableAnswers) {
  Machine machine("echo", true);
  asio::io_context io;
  std::optional<std::expected<JsonMap, corvane::InferenceError>> outcome;
  const auto caller = std::this_thread::get_id();
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await tessivar::run_ai_inference_async(request_with("Say it"), machine.config(), machine.env());
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.run();
  // io.run() runs on this thread, so the coroutine must be resumed here and not on the thread that
  // ran llama-cli.
  EXPECT_TRUE(resumed_on == caller);
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ((*outcome)->at("output"), JsonValue("The echoed answer."));
}

}  // namespace
