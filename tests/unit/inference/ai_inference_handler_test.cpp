/*
 * Checks how an AIInferenceRequest is read from a peer's EXECUTE_TASK command, how validate judges
 * its fields, and how resolve_model_path picks a model file. Commands are written as JSON text and
 * parsed by parse_command, so each case goes through the same reader as a real message. Path cases
 * build a scratch directory of files and links and pass in their own environment map. The result
 * is then compared with a path under that directory.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/ai_inference_handler.h"
#include "json/json.h"
#include "scratch_dir.h"

namespace {

using corvane::AIInferenceRequest;
using corvane::Environment;
using corvane::InferenceConfig;
using corvane::JsonMap;
using corvane::JsonValue;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// A command as a peer would send it, read by the command reader.
corvane::Command command(std::string_view name, std::string_view params) {
  // Doubled braces are literal braces for fmt. params is inserted raw, so it must itself be JSON.
  const auto text =
      fmt::format(R"({{"command":"{}","request_id":"r-1","from":"peer","timestamp":1700000000,"params":{}}})", name, params);
  auto parsed = corvane::parse_command(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // A parse failure is reported by the EXPECT, and the case carries on with an empty Command.
  return parsed.value_or(corvane::Command{});
}

struct FromCommandCase {
  std::string name;
  std::string command;
  std::string params;
  std::string error;  // empty: the request is built and `check` looks at it
  std::function<void(const AIInferenceRequest&)> check;
};

TEST(InferenceRequest, FromCommand) {
  constexpr std::string_view kBase = R"("task_type":"ai_inference","model_name":"llama-8b","input_data":"hi")";
  auto with = [&](std::string_view extra) { return fmt::format("{{{},{}}}", kBase, extra); };
  // Errors come in a fixed order: first the command name, then task_type, then model_name as a
  // string, then input_data. task_type must be a string equal to ai_inference, compared with its
  // case. An empty model name and a null input are accepted. Optional fields of the wrong JSON
  // kind count as absent, including a float 300.0 and a negative count. Counts above 32 bits
  // saturate at 4294967295.
  const std::vector<FromCommandCase> cases{
      {"other command", "LOAD_SHARD", with(R"("x":1)"), "Command is not EXECUTE_TASK", {}},
      {"empty params", "EXECUTE_TASK", "{}", "Missing task_type parameter", {}},
      {"numeric task type", "EXECUTE_TASK", R"({"task_type":5})", "Missing task_type parameter", {}},
      {"other task type", "EXECUTE_TASK", R"({"task_type":"llama_fragment"})",
       "Task type is not ai_inference, got: llama_fragment", {}},
      {"task type compared with its case", "EXECUTE_TASK", R"({"task_type":"AI_inference"})",
       "Task type is not ai_inference, got: AI_inference", {}},
      {"numeric model name", "EXECUTE_TASK", R"({"task_type":"ai_inference","model_name":7,"input_data":"x"})",
       "Missing model_name parameter", {}},
      {"missing input", "EXECUTE_TASK", R"({"task_type":"ai_inference","model_name":"m"})",
       "Missing input_data parameter", {}},
      {"defaults", "EXECUTE_TASK", with(R"("model_path":7)"), "",
       [](const AIInferenceRequest& r) {
         EXPECT_EQ(r.model_name, "llama-8b");
         EXPECT_FALSE(r.model_path);
         EXPECT_EQ(r.input_data, JsonValue("hi"));
         EXPECT_FALSE(r.max_tokens);
         EXPECT_FALSE(r.temperature);
         EXPECT_FALSE(r.top_p);
         EXPECT_FALSE(r.stream);
         EXPECT_FALSE(r.priority);
         EXPECT_FALSE(r.timeout_seconds);
       }},
      {"null input and every optional", "EXECUTE_TASK",
       R"({"task_type":"ai_inference","model_name":"","input_data":null,"model_path":"m.gguf","max_tokens":300,
           "temperature":1,"top_p":0.5,"stream":true,"priority":"high","timeout_seconds":30,"other":[1]})",
       "",
       [](const AIInferenceRequest& r) {
         EXPECT_EQ(r.model_name, "");
         EXPECT_EQ(r.model_path, "m.gguf");
         EXPECT_TRUE(r.input_data.is_null());
         EXPECT_EQ(r.max_tokens, 300u);
         ASSERT_TRUE(r.temperature);
         EXPECT_EQ(*r.temperature, 1.0);
         EXPECT_EQ(r.top_p, 0.5);
         EXPECT_EQ(r.stream, true);
         EXPECT_EQ(r.priority, "high");
         EXPECT_EQ(r.timeout_seconds, 30u);
       }},
      {"wrong kinds count as absent", "EXECUTE_TASK",
       with(R"("max_tokens":300.0,"timeout_seconds":-5,"temperature":"hot","top_p":null,"stream":1,"priority":2)"), "",
       [](const AIInferenceRequest& r) {
         EXPECT_FALSE(r.max_tokens);
         EXPECT_FALSE(r.timeout_seconds);
         EXPECT_FALSE(r.temperature);
         EXPECT_FALSE(r.top_p);
         EXPECT_FALSE(r.stream);
         EXPECT_FALSE(r.priority);
       }},
      {"counts beyond 32 bits saturate instead of wrapping", "EXECUTE_TASK",
       with(R"("max_tokens":4294967297,"timeout_seconds":18446744073709551615)"), "",
       [](const AIInferenceRequest& r) {
         EXPECT_EQ(r.max_tokens, 4294967295u);
         EXPECT_EQ(r.timeout_seconds, 4294967295u);
       }},
      {"structured input copied whole", "EXECUTE_TASK",
       R"({"task_type":"ai_inference","model_name":"m","input_data":{"b":[1,2.5,-3],"a":null}})", "",
       [](const AIInferenceRequest& r) {
         // Object comparison ignores key order, while number kinds stay as parsed: 1 is unsigned
         // and 2.5 is floating.
         EXPECT_EQ(r.input_data, JsonValue::parse(R"({"a":null,"b":[1,2.5,-3]})"));
         EXPECT_TRUE(r.input_data["b"][0].is_number_unsigned());
         EXPECT_TRUE(r.input_data["b"][1].is_number_float());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = AIInferenceRequest::from_command(command(c.command, c.params));
    if (!c.error.empty()) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(request.has_value()) << request.error().text;
    c.check(*request);
  }
}

TEST(InferenceRequest, Validate) {
  struct Case {
    std::string name;
    std::function<void(AIInferenceRequest&)> change;
    std::string error;
  };
  // Validation returns the first failure: model name before input, and temperature before top_p.
  // An empty string or empty array as input fails, while null and an empty object pass.
  // Temperature must lie in 0 to 2 and top_p in 0 to 1, both ends included. A blank model name
  // passes, since only emptiness is checked.
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"blank model name is not empty", [](auto& r) { r.model_name = "  "; }, ""},
      {"empty model name", [](auto& r) { r.model_name = ""; }, "Model name cannot be empty"},
      {"empty input", [](auto& r) { r.input_data = ""; }, "Input data cannot be empty"},
      {"empty input array", [](auto& r) { r.input_data = JsonValue::array(); }, "Input data array cannot be empty"},
      {"empty object passes", [](auto& r) { r.input_data = JsonValue::object(); }, ""},
      {"null passes", [](auto& r) { r.input_data = nullptr; }, ""},
      {"bounds pass", [](auto& r) { r.temperature = 2.0; r.top_p = 0.0; }, ""},
      {"lower bounds pass", [](auto& r) { r.temperature = 0.0; r.top_p = 1.0; }, ""},
      {"temperature too high", [](auto& r) { r.temperature = 2.0000001; }, "Temperature must be between 0.0 and 2.0"},
      {"temperature negative", [](auto& r) { r.temperature = -0.5; }, "Temperature must be between 0.0 and 2.0"},
      {"top_p negative", [](auto& r) { r.top_p = -0.1; }, "top_p must be between 0.0 and 1.0"},
      {"both wrong: temperature first", [](auto& r) { r.temperature = 3; r.top_p = 2; },
       "Temperature must be between 0.0 and 2.0"},
      {"model name checked before input", [](auto& r) { r.model_name = ""; r.input_data = ""; },
       "Model name cannot be empty"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid request and changes only what it tests.
    AIInferenceRequest request{.model_name = "llama-8b", .input_data = "hello"};
    c.change(request);
    auto valid = request.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().text;
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().text, c.error) << c.name;
    }
  }
}

// One resolution case: the files and links to create, the request's name and path, the
// LLAMA_GGUF_PATH value, and the expected file or none.
struct ResolveCase {
  std::string name;
  std::vector<std::string> files{};  // relative to the scratch dir
  std::vector<std::pair<std::string, std::string>> links{};  // link -> target, "{dir}" for the scratch dir
  std::string model_name = "llama-8b";
  std::optional<std::string> model_path{};
  std::optional<std::string> gguf_variable{};
  std::optional<std::string> expected{};  // relative to the scratch dir unless absolute
};

// Replaces every {dir} with the scratch path; 5 is the length of {dir}.
std::string expand(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

TEST(InferenceRequest, ResolveModelPath) {
  // Order shown by the cases: model_path first, then LLAMA_GGUF_PATH. Next comes a model name with
  // a slash, taken relative to the working directory with any extension. Then names under
  // models_cache, used as given when they end in .gguf in any case and otherwise with .gguf added.
  // Last come the default Mistral file and then shards/shard-0.gguf. A bare file name in
  // model_path is looked up in models_cache, not in the working directory. A candidate that is
  // missing or is a directory falls through to the next.
  const std::vector<ResolveCase> cases{
      {.name = "explicit path first",
       .files = {"models_cache/a.gguf", "models_cache/llama-8b.gguf"},
       .model_path = "{dir}/models_cache/a.gguf",
       .expected = "models_cache/a.gguf"},
      {.name = "missing explicit path, then LLAMA_GGUF_PATH",
       .files = {"elsewhere/env.gguf", "models_cache/llama-8b.gguf"},
       .model_path = "models_cache/missing.gguf",
       .gguf_variable = "{dir}/elsewhere/env.gguf",
       .expected = "elsewhere/env.gguf"},
      {.name = "plain file name looked up in the model directory",
       .files = {"models_cache/b.gguf", "b.gguf"},
       .model_path = "b.gguf",
       .expected = "models_cache/b.gguf"},
      {.name = "relative name with a slash tried third, any extension",
       .files = {"models_cache/sub/weights.bin", "models_cache/llama-8b.gguf"},
       .model_name = "models_cache/sub/weights.bin",
       .expected = "models_cache/sub/weights.bin"},
      {.name = "name ending in GGUF in capitals is a file name",
       .files = {"models_cache/BIG.GGUF"},
       .model_name = "BIG.GGUF",
       .expected = "models_cache/BIG.GGUF"},
      {.name = "name in the model cache",
       .files = {"models_cache/llama-8b.gguf", "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf"},
       .expected = "models_cache/llama-8b.gguf"},
      {.name = "default model file",
       .files = {"models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf", "models_cache/shards/shard-0.gguf"},
       .expected = "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf"},
      {.name = "default shard file", .files = {"models_cache/shards/shard-0.gguf"}, .expected = "models_cache/shards/shard-0.gguf"},
      {.name = "nothing", .files = {"other/llama-8b.gguf"}},
      {.name = "a directory is not a model file",
       .files = {"models_cache/dir.gguf/inner", "models_cache/shards/shard-0.gguf"},
       .model_path = "{dir}/models_cache/dir.gguf",
       .expected = "models_cache/shards/shard-0.gguf"},
      {.name = "peer path outside the model directories refused",
       .files = {"secret.gguf"},
       .model_path = "{dir}/secret.gguf"},
      {.name = "climbing out refused",
       .files = {"secret.gguf", "models_cache/x"},
       .model_path = "models_cache/../secret.gguf"},
      {.name = "system file refused", .model_path = "/etc/passwd"},
      {.name = "climbing model name refused", .files = {"secret.gguf"}, .model_name = "../secret"},
      {.name = "climbing model name with a slash refused", .files = {"secret.gguf"}, .model_name = "models_cache/../secret.gguf"},
      {.name = "link out of the model directory refused for a path",
       .files = {"secret.gguf"},
       .links = {{"models_cache/link.gguf", "{dir}/secret.gguf"}},
       .model_path = "models_cache/link.gguf"},
      {.name = "link within the model directory accepted in its resolved form",
       .files = {"models_cache/real/m.gguf"},
       .links = {{"models_cache/link.gguf", "{dir}/models_cache/real/m.gguf"}},
       .model_path = "models_cache/link.gguf",
       .expected = "models_cache/real/m.gguf"},
      {.name = "path that would read as an option handed on under the model directory",
       .files = {"-m/x", "models_cache/w.gguf"},
       .model_path = "-m/../models_cache/w.gguf",
       .expected = "models_cache/w.gguf"},
      {.name = "model name with a directory part, in the cache",
       .files = {"models_cache/family/v2.gguf"},
       .model_name = "family/v2",
       .expected = "models_cache/family/v2.gguf"},
      {.name = "embedded NUL refused",
       .files = {"models_cache/a.gguf"},
       .model_path = std::string("models_cache/a.gguf\0/../../etc/passwd", 38)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    for (const auto& f : c.files) scratch.file(f);
    // Called after the files, so models_cache exists even in cases that list nothing in it.
    scratch.dir("models_cache");
    // Link targets go through expand so they can point into the scratch directory by absolute
    // path.
    for (const auto& [link, target] : c.links) fs::create_symlink(expand(target, scratch.path()), scratch.path() / link);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.gguf_variable) vars["LLAMA_GGUF_PATH"] = expand(*c.gguf_variable, scratch.path());
    AIInferenceRequest request{.model_name = c.model_name, .input_data = "x"};
    if (c.model_path) request.model_path = expand(*c.model_path, scratch.path());
    const InferenceConfig config{.working_dir = scratch.path()};
    // Only the map built above is passed as the environment. Candidates are refused when they
    // resolve outside the model directories, whether by absolute path, .. steps or a symlink, or
    // when they contain a NUL. A link that stays inside comes back as its target, and the -m case
    // comes back as a full path under the working directory.
    const auto found = corvane::resolve_model_path(request, config, Environment(vars));
    if (!c.expected) {
      // The message is built only when the check fails, which is when a path came back, so *found
      // has a value there.
      EXPECT_FALSE(found.has_value()) << *found;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    // Expected paths are joined to the scratch directory; under operator/ an absolute one replaces
    // it.
    EXPECT_EQ(*found, scratch.path() / *c.expected);
  }
}

}  // namespace
