/*
 * Drives the shard node's command intake one request at a time through the fixture's real reply
 * channel, and checks both the reply and the exact lines it writes to standard output and standard
 * error. Each test builds a CommandNode (shard 1 of 4, 32 layers), sends JSON text and reads the
 * captured Exchange. state() is read only between sends, because it takes the node's lock. The
 * cases cover an answered command, text that does not parse, validation rejections, unknown names,
 * a reply channel already closed, the output preview cut and the escaping of peer text in the log.
 */
#include "tessivar/command_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"

namespace {

using commandtest::command_text;
using commandtest::CommandNode;
using commandtest::Exchange;
using corvane::ResponseStatus;

// The rule that frames each log block: the bracketed tag, a space, then 75 copies of U+2550, with
// no trailing newline.
std::string rule(std::string_view tag) {
  std::string line = "[" + std::string(tag) + "] ";
  for (int i = 0; i < 75; ++i) line += "\u2550";
  return line;
}

// What the intake prints on receipt of any text, parsed or not: a blank line, the rule, the
// sender's peer id, the raw text as received, the rule again and a blank line.
std::string request_block(const CommandNode& node, std::string_view text) {
  return fmt::format("\n{}\n[REQUEST] \U0001f4e5 Received message from peer: {}\n[REQUEST] Message: {}\n{}\n\n",
                     rule("REQUEST"), node.sender.to_string(), text, rule("REQUEST"));
}

// Compares the whole standard output of one GET_CAPABILITIES exchange character for character, so
// any change to a log line's wording, order or spacing must be matched here.
TEST(CommandIntake, TheWholeLogOfAnAnsweredCommand) {
  CommandNode node;
  const std::string text = command_text("GET_CAPABILITIES", R"({"verbose":true,"n":5})");
  const Exchange ex = node.send(text);
  const std::string peer = node.sender.to_string();
  // Read after the send, since state() takes the lock, and the expected status line needs
  // max_concurrent.
  const auto& caps = node.state().announcement.capabilities;
  // Params are printed with keys sorted and with ", " and ": " separators, so
  // {"verbose":true,"n":5} appears as {"n": 5, "verbose": true}. The layers come from 32 layers
  // over 4 shards: 8 per shard, so shard 1 spans 8-16. A capabilities query leaves the totals at
  // 0/0. Placeholder {0} is the local peer, {1} the response rule and {2} the capacity.
  const std::string expected =
      request_block(node, text) +
      fmt::format(
          "[COMMAND] \u2713 Parsed command: GET_CAPABILITIES\n"
          "[COMMAND]   Request ID: req-1\n"
          "[COMMAND]   From: client-7 \u2192 To: {0}\n"
          "[COMMAND]   Params: {{\"n\": 5, \"verbose\": true}}\n"
          "[TX] \u2192 JSON_COMMAND transaction started: GET_CAPABILITIES (req: req-1) from client-7 to {0}\n"
          "[COMMAND] \u2713 Validation passed\n"
          "\n{1}\n"
          "[RESPONSE] \U0001f4e4 Sending response to peer: {0}\n"
          "[RESPONSE]   Command: GET_CAPABILITIES\n"
          "[RESPONSE]   Request ID: req-1\n"
          "[RESPONSE]   Status: Success\n"
          "[RESPONSE]   Result keys: [\"active_requests\", \"capabilities\", \"has_embeddings\", \"has_output\", "
          "\"layer_end\", \"layer_start\", \"shard_id\"]\n"
          "[RESPONSE] \u2713 Response sent successfully\n"
          "{1}\n"
          "\n"
          "[STATUS] Shard 1 (layers 8-16) | Requests: 0/{2} active, 0/0 total\n",
          peer, rule("RESPONSE"), caps.max_concurrent);
  EXPECT_EQ(ex.out, expected);
  EXPECT_EQ(ex.err, "");
}

// One node answers all four in turn: success, unknown name and validation failure all keep the
// same envelope rules.
TEST(CommandIntake, EveryReplyFollowsTheReplyRule) {
  const std::vector<std::string> texts = {
      command_text("GET_CAPABILITIES"),
      command_text("LIST_FILES", "{}", "r-2"),
      command_text("NO_SUCH_THING", "{}", "r-3"),
      command_text("LOAD_SHARD", "{}", "r-4"),  // rejected by validation
  };
  CommandNode node;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Exchange ex = node.send(text);
    ASSERT_TRUE(ex.reply.has_value());
    // The reply's "from" is the local peer id, while its "to" is the command's own "from" field,
    // not the transport sender.
    EXPECT_EQ(ex.reply->from, node.local.to_string());
    ASSERT_TRUE(ex.reply->send_time_ms.has_value());
    const auto sent = corvane::parse_command(text);
    const auto response = ex.response();
    EXPECT_EQ(response.command, sent->command);
    EXPECT_EQ(response.request_id, sent->request_id);
    EXPECT_EQ(response.from, node.local.to_string());
    EXPECT_EQ(response.to, "client-7");
  }
}

TEST(CommandIntake, TextThatIsNoCommandIsLoggedAndLeftUnanswered) {
  // Unparseable JSON, a missing params field, a timestamp written as a float and empty text each
  // end after the request block with one standard-error line and no reply.
  const std::vector<std::string> texts = {
      "not json at all",
      R"({"command":"GET_CAPABILITIES","request_id":"r","from":"c","timestamp":1})",  // no params
      R"({"command":"GET_CAPABILITIES","request_id":"r","from":"c","timestamp":1.0,"params":{}})",
      "",
  };
  CommandNode node;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Exchange ex = node.send(text);
    EXPECT_FALSE(ex.reply.has_value());
    EXPECT_EQ(ex.out, request_block(node, text));
    EXPECT_EQ(ex.err, fmt::format("[REQUEST] \u274c Failed to parse command JSON: {}\n", text));
  }
  // None of these texts counted as a request.
  EXPECT_EQ(node.state().total_requests, 0u);
}

// A validation error gets an error reply straight away with no result. It is logged only to
// standard error and skips the response block and the status line.
TEST(CommandIntake, RejectedCommandsAreAnsweredAtOnce) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Task type matching is case-sensitive. A shard_id above 1000, a string shard_id, or max_tokens
  // outside 1 to 100000 is refused before any handler runs.
  const std::vector<Case> cases = {
      {command_text("", "{}", "req-9"), "Missing required field: command"},
      {command_text("LOAD_SHARD", R"({"shard_id":1001})"), "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
      {command_text("LOAD_SHARD", R"({"shard_id":"../../etc"})"), "Invalid type for field 'shard_id': expected u64"},
      {command_text("EXECUTE_TASK", R"({"task_type":"AI_INFERENCE"})"),
       "Invalid value for field 'task_type': Invalid task_type: AI_INFERENCE. Must be 'llama_fragment' or 'ai_inference'"},
      {command_text("EXECUTE_TASK", R"({"task_type":"ai_inference","max_tokens":0})"),
       "Invalid range for field 'max_tokens': max_tokens 0 must be between 1 and 100000"},
  };
  CommandNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Exchange ex = node.send(c.text);
    const auto sent = corvane::parse_command(c.text);
    const auto response = ex.response();
    EXPECT_EQ(response.status, ResponseStatus::Error);
    EXPECT_EQ(response.error, "Input validation failed: " + c.reason);
    EXPECT_FALSE(response.result.has_value());
    EXPECT_EQ(response.command, sent->command);
    EXPECT_EQ(response.request_id, sent->request_id);
    EXPECT_EQ(response.to, "client-7");
    EXPECT_TRUE(ex.printed_error("[COMMAND] \u2717 Validation failed: " + c.reason));
    EXPECT_TRUE(ex.printed_error(fmt::format("[TX] \u2717 JSON_COMMAND transaction failed: {} (req: {}) - "
                                             "Input validation failed: {}",
                                             sent->command, sent->request_id, c.reason)));
    EXPECT_EQ(ex.out.find("[RESPONSE]"), std::string::npos);
    EXPECT_EQ(ex.out.find("[STATUS]"), std::string::npos);
    EXPECT_EQ(ex.out.find("Validation passed"), std::string::npos);
  }
  // A rejection leaves the request count and the loaded shards untouched.
  EXPECT_EQ(node.state().total_requests, 0u);
  EXPECT_TRUE(node.state().loaded_shards.empty());
}

// Dispatch matches names exactly: lower case and a trailing space miss, as do names with no
// handler. Unlike validation failures, these still get the full response block with Status and
// Error lines, and the status line.
TEST(CommandIntake, NamesWithoutAHandlerAreUnknown) {
  CommandNode node;
  for (std::string name : {"list_files", "FIND_NODES", "GET_REPUTATION", "LIST_FILES "}) {
    SCOPED_TRACE(name);
    const Exchange ex = node.send(command_text(name));
    const auto response = ex.response();
    EXPECT_EQ(response.status, ResponseStatus::Error);
    EXPECT_EQ(response.error, "Unknown command: " + name);
    EXPECT_TRUE(ex.printed("[RESPONSE]   Status: Error"));
    EXPECT_TRUE(ex.printed("[RESPONSE]   Error: Unknown command: " + name));
    EXPECT_EQ(ex.out.find("Result keys"), std::string::npos);
    EXPECT_NE(ex.out.find("\n[STATUS] Shard 1 (layers 8-16) | Requests: 0/"), std::string::npos);
  }
}

TEST(CommandIntake, AnAnswerToAClosedExchangeIsLoggedAndTheNextIsServed) {
  CommandNode node;
  const Exchange late = node.send(command_text("GET_CAPABILITIES"), /*closed=*/true);
  EXPECT_FALSE(late.reply.has_value());
  // A closed slot makes the send fail. The failure line prints the whole JsonMessage in debug
  // form, with its inner quotes escaped.
  EXPECT_EQ(late.err.find("[RESPONSE] \u274c Failed to send response: JsonMessage { from: \""), 0u) << late.err;
  EXPECT_NE(late.err.find("\\\"command\\\":\\\"GET_CAPABILITIES\\\""), std::string::npos) << late.err;
  EXPECT_EQ(late.out.find("Response sent successfully"), std::string::npos);
  // The closing rule and the status line still follow.
  const auto status_at = late.out.find("\n[STATUS] Shard 1");
  ASSERT_NE(status_at, std::string::npos);
  // The response rule followed by a blank line must still come before the status line when sending
  // failed.
  EXPECT_NE(late.out.rfind(rule("RESPONSE") + "\n\n", status_at), std::string::npos);

  // An empty command name fails validation, and the failed send of that error reply is logged with
  // its own line.
  const Exchange rejected = node.send(command_text("", "{}"), /*closed=*/true);
  EXPECT_FALSE(rejected.reply.has_value());
  EXPECT_NE(rejected.err.find("[COMMAND] Failed to send validation error response: JsonMessage { from: "),
            std::string::npos);

  // After both failed sends, the same node still answers the next request.
  const Exchange next = node.send(command_text("LIST_FILES"));
  EXPECT_EQ(next.response().status, ResponseStatus::Success);
  EXPECT_TRUE(next.printed("[RESPONSE] \u2713 Response sent successfully"));
}

TEST(CommandIntake, OutputPreviewIsCutAtTwoHundredCharacters) {
  // The placeholder answer is "AI Response to: " followed by the input.
  const std::string prefix = "AI Response to: ";
  struct Case {
    std::string input;
    std::string shown;
  };
  // The prefix is 16 characters, so the first 200 characters hold it plus 184 of the input: all
  // 150 'a's and 34 'b's.
  const std::string long_input = std::string(150, 'a') + std::string(150, 'b');
  const std::string wide_input(200, 'x');
  // The 200th character takes two bytes: the cut keeps it whole.
  const std::string multibyte = std::string(183, 'c') + "\u00e9";
  // With the 16-character prefix, the 183 'c's end at character 199, so é is character 200. The
  // cut drops the trailing "étail" and shows 200 characters in 201 bytes.
  const std::vector<Case> cases = {
      {long_input, (prefix + long_input).substr(0, 200)},
      {"short", prefix + "short"},
      {multibyte + "\u00e9tail", prefix + multibyte},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh node.
    CommandNode node;
    const Exchange ex = node.send(command_text(
        "EXECUTE_TASK", fmt::format(R"({{"task_type":"ai_inference","model_name":"none","input_data":"{}"}})", c.input)));
    EXPECT_EQ(ex.response().status, ResponseStatus::Success);
    EXPECT_TRUE(ex.printed("[RESPONSE]   Output (first 200 chars): " + c.shown)) << ex.out;
  }
  // A command whose result has no output prints no preview line.
  CommandNode node;
  const Exchange no_output = node.send(command_text("LIST_FILES"));
  EXPECT_EQ(no_output.out.find("Output (first"), std::string::npos);
}

TEST(CommandIntake, PeerTextCannotForgeLogLines) {
  CommandNode node;
  const std::string text =
      command_text("GET_CAPABILITIES\\n[STATUS] forged", R"({"k\u001b[2J":"v"})", "id\\r\\n[TX] forged");
  const Exchange ex = node.send(text);
  EXPECT_EQ(ex.out.find("\n[STATUS] forged"), std::string::npos);
  EXPECT_EQ(ex.out.find("\n[TX] forged"), std::string::npos);
  EXPECT_EQ(ex.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(ex.printed("[COMMAND] \u2713 Parsed command: GET_CAPABILITIES\\n[STATUS] forged"));
  // The reply carries the name as parsed, real newline included, and that name matches no handler.
  EXPECT_EQ(ex.response().error, "Unknown command: GET_CAPABILITIES\n[STATUS] forged");
}

}  // namespace
