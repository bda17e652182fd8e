/*
 * Pins the command wire format: which object and array texts parse_command accepts, how params
 * keep JSON number kinds, the exact text CommandResponse::success and ::failure produce through
 * json::write, its round trip through parse_command_response, and the three texts of a response
 * status. Expected output is literal JSON, so a change in key order, null handling or number
 * formatting shows up as a string mismatch.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "messages/command_protocol.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A command reads from an object, whose keys may come in any order with unknown keys ignored and a
// missing or null "to" meaning no recipient, or from an array of exactly six items with "to"
// fourth. Refused are arrays of five or seven items, missing, null or array params, a float or
// string timestamp, a non-string "to", a repeated key and trailing text.
TEST(Command, ReadingForms) {
  struct Case {
    const char* text;
    bool ok;
    // Left out, a case expects no recipient.
    std::optional<std::string> to = std::nullopt;
  };
  const Case cases[] = {
      {R"({"command":"C","request_id":"r","from":"f","timestamp":5,"params":{}})", true},
      {R"({"command":"C","request_id":"r","from":"f","to":null,"timestamp":5,"params":{}})", true},
      {R"({"params":{},"timestamp":5,"to":"t","from":"f","request_id":"r","command":"C","other":[1]})", true, "t"},
      {R"(["C","r","f",null,5,{}])", true},
      {R"(["C","r","f","t",5,{}])", true, "t"},
      {R"(["C","r","f",5,{}])", false},
      {R"(["C","r","f",null,5,{},1])", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":5})", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":5,"params":null})", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":5,"params":[]})", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":1.0,"params":{}})", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":"5","params":{}})", false},
      {R"({"command":"C","request_id":"r","from":"f","to":7,"timestamp":5,"params":{}})", false},
      {R"({"command":"C","command":"C","request_id":"r","from":"f","timestamp":5,"params":{}})", false},
      {R"({"command":"C","request_id":"r","from":"f","timestamp":5,"params":{}} x)", false},
  };
  for (const auto& c : cases) {
    auto r = parse_command(c.text);
    // The parser's message is appended only when parsing failed, so an unexpected rejection prints
    // its reason.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
    // Fields are compared only for texts that both parsed and were meant to.
    if (r && c.ok) {
      EXPECT_EQ(r->command, "C");
      EXPECT_EQ(r->request_id, "r");
      EXPECT_EQ(r->from, "f");
      EXPECT_EQ(r->to, c.to) << c.text;
      EXPECT_EQ(r->timestamp, 5u);
      EXPECT_TRUE(r->params.empty());
    }
  }
}

// Params keep the parser's number kinds: 5 stays unsigned, 5.0 and 5e0 are floats, -5 is a signed
// integer, and 18446744073709551616, one past the largest 64-bit unsigned value, becomes a float
// instead of failing. Of the two "k" keys the last wins, and dumping sorts object keys, so
// {"b":1,"a":2} comes back as {"a":2,"b":1}; a float keeps its ".0".
TEST(Command, ParamsKeepNumberKindsAndLastRepeatedKey) {
  auto r = parse_command(
      R"({"command":"","request_id":"","from":"","timestamp":0,)"
      R"("params":{"u":5,"f":5.0,"e":5e0,"n":-5,"big":18446744073709551616,"k":1,"k":{"b":1,"a":2}}})");
  ASSERT_TRUE(r) << r.error().message;
  const JsonMap& p = r->params;
  EXPECT_TRUE(p.at("u").is_number_unsigned());
  EXPECT_TRUE(p.at("f").is_number_float());
  EXPECT_TRUE(p.at("e").is_number_float());
  EXPECT_TRUE(p.at("n").is_number_integer() && !p.at("n").is_number_unsigned());
  EXPECT_TRUE(p.at("big").is_number_float());
  EXPECT_EQ(json::dump(p.at("k")), R"({"a":2,"b":1})");
  EXPECT_EQ(json::dump(p.at("f")), "5.0");
}

TEST(CommandResponse, SuccessAndErrorForms) {
  // A fixed instant, 1,700,000,000 s after the epoch, makes the timestamp in the expected text
  // exact.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  const auto ok = CommandResponse::success("LIST_FILES", "r1", "node", "client", {}, now);
  EXPECT_EQ(json::write(ok),
            R"({"command":"LIST_FILES","request_id":"r1","from":"node","to":"client","timestamp":1700000000,)"
            R"("status":"success","result":{},"error":null})");
  const auto err = CommandResponse::failure("X", "r2", "node", "client", "Unknown command: X", now);
  EXPECT_EQ(json::write(err),
            R"({"command":"X","request_id":"r2","from":"node","to":"client","timestamp":1700000000,)"
            R"("status":"error","result":null,"error":"Unknown command: X"})");
  EXPECT_EQ(err.status, ResponseStatus::Error);
  EXPECT_FALSE(err.result);

  JsonValue nested = JsonValue::object();
  nested["b"] = 1;
  nested["a"] = 2.5;
  // Result keys are written sorted at every level, "n" before "nested" and "a" before "b",
  // whatever order they were inserted in.
  auto with_result = CommandResponse::success("C", "r", "f", "t", {{"nested", nested}, {"n", -3}});
  EXPECT_NE(json::write(with_result).find(R"("result":{"n":-3,"nested":{"a":2.5,"b":1}})"), std::string::npos);
  auto back = parse_command_response(json::write(with_result));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, with_result);

  // An instant before the epoch is written as 0, and leaving out the instant takes the wall clock,
  // hence a timestamp past the fixed one.
  const auto before_epoch = CommandResponse::failure("C", "r", "f", "t", "e", std::chrono::system_clock::time_point(-1s));
  EXPECT_EQ(before_epoch.timestamp, 0u);
  EXPECT_GT(CommandResponse::success("C", "r", "f", "t", {}).timestamp, 1'700'000'000u);
}

TEST(CommandResponse, StatusTexts) {
  EXPECT_EQ(debug_text(ResponseStatus::Success), "Success");
  EXPECT_EQ(debug_text(ResponseStatus::Error), "Error");
  EXPECT_EQ(fmt::format("{}", ResponseStatus::Timeout), "Timeout");
  EXPECT_EQ(json::write(ResponseStatus::Timeout), R"("timeout")");
  // JSON uses lower-case status names, so the array form accepts "timeout" and refuses "Success".
  EXPECT_EQ(parse_command_response(R"(["c","r","f","t",1,"timeout",null,null])")->status, ResponseStatus::Timeout);
  EXPECT_FALSE(parse_command_response(R"(["c","r","f","t",1,"Success",null,null])"));
}

}  // namespace
}  // namespace corvane
