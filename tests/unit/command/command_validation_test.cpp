/*
 * Pins the command validators by the display text of their results, so the error kind, the field
 * and the wording are all fixed at once. Commands are built from JSON text so their params carry
 * the number kinds a parser gives. The tests cover the common checks every command goes through
 * (non-empty command, request_id and from, a timestamp window around the given clock), the
 * parameter rules of LOAD_SHARD and EXECUTE_TASK, the byte count behind the input_data limit, and
 * the name check of each specific validator.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "messages/command_validation.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Kind = ValidationErrorKind;

// The clock most tests pass in, 1,000,000 s after the epoch; make stamps commands with it by
// default so they sit inside the timestamp window.
constexpr std::uint64_t kNow = 1'000'000;
const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// A command as a peer would send it, its params given as JSON text so that the
// number kinds are those a parser produces.
Command make(std::string name, std::string params_json = "{}", std::uint64_t timestamp = kNow) {
  // Parsing the text, not filling a map by hand, gives 5.0 a float and 5 an unsigned kind, which
  // the type checks below depend on; text that fails to parse fails the test and leaves params
  // empty.
  auto params = json::read<JsonMap>(params_json);
  EXPECT_TRUE(params) << params_json;
  return Command{.command = std::move(name), .request_id = "r", .from = "f", .to = std::nullopt,
                 .timestamp = timestamp, .params = params.value_or(JsonMap{})};
}

// Collapses a result to "ok" or its display text, so each case is one string comparison.
std::string outcome(const ValidationResult& r) { return r ? "ok" : display_text(r.error()); }

// Each error kind has its own fixed prefix, and fmt formatting gives the same text as
// display_text.
TEST(Validation, DisplayTexts) {
  EXPECT_EQ(display_text(ValidationError::missing_field("command")), "Missing required field: command");
  EXPECT_EQ(display_text(ValidationError::invalid_type("shard_id", "u64")),
            "Invalid type for field 'shard_id': expected u64");
  EXPECT_EQ(display_text(ValidationError::invalid_range("x", "m")), "Invalid range for field 'x': m");
  EXPECT_EQ(display_text(ValidationError::invalid_value("x", "m")), "Invalid value for field 'x': m");
  EXPECT_EQ(display_text(ValidationError::malformed_input("m")), "Malformed input: m");
  EXPECT_EQ(fmt::format("{}", ValidationError::missing_field("from")), "Missing required field: from");
}

TEST(Validation, Structure) {
  struct Case {
    Command command;
    std::uint64_t now;
    std::string expected;
  };
  // With all three required strings empty only command is reported, so command is checked before
  // request_id and from.
  Command empty = make("", "{}", 1000);
  empty.request_id.clear();
  empty.from.clear();
  Command no_request_id = make("X", "{}", 1000);
  no_request_id.request_id.clear();
  Command no_from = make("X", "{}", 1000);
  no_from.from.clear();
  // A single space counts as present: only emptiness is checked, nothing is trimmed.
  Command blanks = make(" ", "{}", 1000);
  blanks.from = " ";
  // With the clock at 1000 the window runs from 700 to 1060 inclusive, 300 s back and 60 s ahead,
  // so 699 and 1061 fail. A timestamp of 0 passes at 200 since it is only 200 s old, and
  // UINT64_MAX is reported as too far in the future.
  const Case cases[] = {
      {empty, 1000, "Missing required field: command"},
      {no_request_id, 1000, "Missing required field: request_id"},
      {no_from, 1000, "Missing required field: from"},
      {blanks, 1000, "ok"},
      {make("X", "{}", 1060), 1000, "ok"},
      {make("X", "{}", 700), 1000, "ok"},
      {make("X", "{}", 1061), 1000, "Invalid value for field 'timestamp': Timestamp 1061 is too far in future (now: 1000)"},
      {make("X", "{}", 699), 1000, "Invalid value for field 'timestamp': Timestamp 699 is too far in past (now: 1000)"},
      {make("X", "{}", 0), 200, "ok"},
      {make("X", "{}", UINT64_MAX), 1000,
       "Invalid value for field 'timestamp': Timestamp 18446744073709551615 is too far in future (now: 1000)"},
  };
  for (const auto& c : cases) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(c.now));
    EXPECT_EQ(outcome(validate_command_structure(c.command, now)), c.expected) << c.command.timestamp;
    // validate_command must give the same result as the structure check alone for each case, since
    // none of these names has parameter rules.
    EXPECT_EQ(outcome(validate_command(c.command, now)), c.expected);
  }
  // A clock before the epoch reads as 0 and does not stop anything.
  EXPECT_TRUE(validate_command_structure(make("X", "{}", 0), std::chrono::system_clock::time_point(-10s)));
  // The default clock is the wall clock.
  const auto wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // With the default clock, a timestamp an hour ahead falls outside the 60 s allowance.
  EXPECT_TRUE(validate_command(make("X", "{}", wall)));
  EXPECT_FALSE(validate_command(make("X", "{}", wall + 3600)));
}

// Parameter rules go by the exact command name: "load_shard" in lower case and unknown names such
// as NO_SUCH_COMMAND get only the common checks, and GET_CAPABILITIES passes even with an invalid
// shard_id. Parameters no rule names are not checked, so model_name 5 and top_p "x" pass.
TEST(Validation, CommandTable) {
  struct Case {
    const char* name;
    const char* params;
    const char* expected;
  };
  // LOAD_SHARD needs shard_id as an unsigned integer from 0 to 1000, so 5.0, 5e0, -1, "5" and null
  // are type errors. EXECUTE_TASK needs task_type to be exactly "ai_inference" or
  // "llama_fragment", a non-string counting as missing; input_data must be a string, max_tokens an
  // unsigned integer from 1 to 100000, temperature any number from 0 to 2 inclusive (2 and 2.0
  // both pass), shard_id at most 1000, and layer_start and layer_end at most 10000, with layer_end
  // above layer_start only when both are given.
  const Case cases[] = {
      // LOAD_SHARD
      {"LOAD_SHARD", "{}", "Missing required field: shard_id"},
      {"LOAD_SHARD", R"({"shard_id":null})", "Invalid type for field 'shard_id': expected u64"},
      {"LOAD_SHARD", R"({"shard_id":0})", "ok"},
      {"LOAD_SHARD", R"({"shard_id":1000})", "ok"},
      {"LOAD_SHARD", R"({"shard_id":1001})", "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
      {"LOAD_SHARD", R"({"shard_id":5.0})", "Invalid type for field 'shard_id': expected u64"},
      {"LOAD_SHARD", R"({"shard_id":5e0})", "Invalid type for field 'shard_id': expected u64"},
      {"LOAD_SHARD", R"({"shard_id":-1})", "Invalid type for field 'shard_id': expected u64"},
      {"LOAD_SHARD", R"({"shard_id":"5"})", "Invalid type for field 'shard_id': expected u64"},
      // GET_CAPABILITIES looks at no parameter
      {"GET_CAPABILITIES", R"({"anything":[1,{"x":null}],"shard_id":"bad"})", "ok"},
      // other names get only the common checks
      {"LIST_FILES", R"({"shard_id":"bad"})", "ok"},
      {"FIND_NODES", "{}", "ok"},
      {"NO_SUCH_COMMAND", R"({"max_tokens":0})", "ok"},
      {"load_shard", "{}", "ok"},
      // EXECUTE_TASK
      {"EXECUTE_TASK", "{}", "Missing required field: task_type"},
      {"EXECUTE_TASK", R"({"task_type":7})", "Missing required field: task_type"},
      {"EXECUTE_TASK", R"({"task_type":null})", "Missing required field: task_type"},
      {"EXECUTE_TASK", R"({"task_type":"AI_INFERENCE"})",
       "Invalid value for field 'task_type': Invalid task_type: AI_INFERENCE. Must be 'llama_fragment' or 'ai_inference'"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference"})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"llama_fragment"})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","input_data":5})",
       "Invalid type for field 'input_data': expected string"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","input_data":null})",
       "Invalid type for field 'input_data': expected string"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":0})",
       "Invalid range for field 'max_tokens': max_tokens 0 must be between 1 and 100000"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":100001})",
       "Invalid range for field 'max_tokens': max_tokens 100001 must be between 1 and 100000"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":1})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":100000})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":5.0})",
       "Invalid type for field 'max_tokens': expected u64"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":2})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":0})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":0.0})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":1.5})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":2.0})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":2.5})",
       "Invalid range for field 'temperature': temperature 2.5 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":-1})",
       "Invalid range for field 'temperature': temperature -1 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":-0.1})",
       "Invalid range for field 'temperature': temperature -0.1 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":3})",
       "Invalid range for field 'temperature': temperature 3 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":1e20})",
       "Invalid range for field 'temperature': temperature 100000000000000000000 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","temperature":"0.5"})",
       "Invalid type for field 'temperature': expected f64"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","shard_id":1001})",
       "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","shard_id":true})",
       "Invalid type for field 'shard_id': expected u64"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_start":10,"layer_end":10})",
       "Invalid range for field 'layer_end': layer_end 10 must be greater than layer_start 10"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_start":10,"layer_end":11})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_end":20})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_end":0})", "ok"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_start":10001,"layer_end":"x"})",
       "Invalid range for field 'layer_start': layer_start 10001 exceeds maximum 10000"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_start":-1})",
       "Invalid type for field 'layer_start': expected u64"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_end":10001})",
       "Invalid range for field 'layer_end': layer_end 10001 exceeds maximum 10000"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","layer_end":1.5})",
       "Invalid type for field 'layer_end': expected u64"},
      // Only the first failing check, in the fixed order, is reported.
      {"EXECUTE_TASK", R"({"layer_end":"x","shard_id":5000,"temperature":9,"max_tokens":0,"input_data":1,"task_type":"ai_inference"})",
       "Invalid type for field 'input_data': expected string"},
      {"EXECUTE_TASK", R"({"layer_end":"x","shard_id":5000,"temperature":9,"task_type":"ai_inference"})",
       "Invalid range for field 'temperature': temperature 9 must be between 0.0 and 2.0"},
      {"EXECUTE_TASK", R"({"task_type":"ai_inference","model_name":5,"top_p":"x"})", "ok"},
  };
  // When several parameters are bad only the first check in a fixed order is reported: input_data
  // before max_tokens and temperature, temperature before shard_id and layer_end, and
  // layer_start's range before layer_end's type.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_command(make(c.name, c.params), kNowPoint)), c.expected) << c.name << " " << c.params;
  }
}

// The expected text puts one byte over the limit at 1000001, so kMaxInputDataBytes is 1,000,000
// bytes; a string of exactly that many passes.
TEST(Validation, InputDataLimitIsInBytes) {
  const auto with_input = [](std::string input) {
    Command c = make("EXECUTE_TASK", R"({"task_type":"ai_inference"})");
    c.params["input_data"] = std::move(input);
    return c;
  };
  EXPECT_TRUE(validate_execute_task(with_input(std::string(kMaxInputDataBytes, 'a')), kNowPoint));
  EXPECT_EQ(outcome(validate_execute_task(with_input(std::string(kMaxInputDataBytes + 1, 'a')), kNowPoint)),
            "Invalid range for field 'input_data': input_data length 1000001 exceeds maximum 1MB");
  // 500,001 two-byte characters: fewer characters than the limit, more bytes.
  std::string wide;
  // Each appended pair is a two-byte UTF-8 sequence, so 500,001 of them make 1,000,002 bytes, and
  // the error reports that byte count, not the character count.
  for (int i = 0; i < 500'001; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(outcome(validate_execute_task(with_input(wide), kNowPoint)),
            "Invalid range for field 'input_data': input_data length 1000002 exceeds maximum 1MB");
}

// Each specific validator first runs the common checks, so a stale timestamp is reported before
// the wrong name, and then refuses any command name but its own.
TEST(Validation, EachValidatorRejectsOtherNames) {
  struct Case {
    // A plain function pointer, since all three validators share this signature.
    ValidationResult (*validate)(const Command&, std::chrono::system_clock::time_point);
    const char* expected;
  };
  const Case cases[] = {
      {validate_get_capabilities, "Invalid value for field 'command': Expected GET_CAPABILITIES, got LIST_FILES"},
      {validate_load_shard, "Invalid value for field 'command': Expected LOAD_SHARD, got LIST_FILES"},
      {validate_execute_task, "Invalid value for field 'command': Expected EXECUTE_TASK, got LIST_FILES"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.validate(make("LIST_FILES"), kNowPoint)), c.expected);
    // The common checks come first.
    EXPECT_EQ(outcome(c.validate(make("LIST_FILES", "{}", 1), kNowPoint)),
              "Invalid value for field 'timestamp': Timestamp 1 is too far in past (now: 1000000)");
  }
  // Beyond its text, an error carries a kind and a field name that callers can inspect.
  const auto e = validate_load_shard(make("LOAD_SHARD"), kNowPoint).error();
  EXPECT_EQ(e.kind, Kind::MissingField);
  EXPECT_EQ(e.field, "shard_id");
}

}  // namespace
}  // namespace corvane
