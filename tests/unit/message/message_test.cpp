/*
 * Pins down JsonMessage's behaviour. create stamps whole seconds and milliseconds from a clock.
 * json::write emits the fields compactly in declaration order, with null for a missing
 * send_time_ms. parse_json_message accepts the object form in any key order with unknown keys, and
 * the array form with three or four elements. It refuses fractional, exponent, negative,
 * overflowing, string-typed or duplicated fields, wrong value types and trailing input. debug_text
 * gives an escaped, readable rendering.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "messages/message.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(JsonMessage, CreateStampsSecondsAndMilliseconds) {
  const auto before = std::chrono::system_clock::now();
  const JsonMessage m = JsonMessage::create("peer", "payload");
  EXPECT_EQ(m.from, "peer");
  EXPECT_EQ(m.message, "payload");
  ASSERT_TRUE(m.send_time_ms);
  // timestamp is in seconds and send_time_ms in milliseconds from the same clock reading, so
  // send_time_ms must fall in the window that starts at timestamp × 1000.
  EXPECT_GE(*m.send_time_ms, m.timestamp * 1000);
  EXPECT_LE(*m.send_time_ms, m.timestamp * 1000 + 1999);
  EXPECT_GE(m.timestamp, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                             before.time_since_epoch()).count()));

  const auto pinned = std::chrono::system_clock::time_point(1'700'000'123'456ms);
  const JsonMessage p = JsonMessage::create("a", "b", pinned);
  // 1'700'000'123'456 ms truncates to 1'700'000'123 seconds, while send_time_ms keeps the full
  // millisecond value.
  EXPECT_EQ(p.timestamp, 1'700'000'123u);
  EXPECT_EQ(p.send_time_ms, 1'700'000'123'456u);
  // A clock before the epoch does not stop anything.
  const JsonMessage early = JsonMessage::create("a", "b", std::chrono::system_clock::time_point(-5500ms));
  // A time 5.5 s before the epoch clamps both fields to 0 rather than wrapping round to a huge
  // unsigned value.
  EXPECT_EQ(early.timestamp, 0u);
  EXPECT_EQ(early.send_time_ms, 0u);
}

TEST(JsonMessage, WrittenCompactInFieldOrder) {
  JsonMessage m{.from = "12D3", .message = R"({"command":"X"})", .timestamp = 5, .send_time_ms = 5123};
  // The inner JSON in message stays a string with its quotes escaped; it is not embedded as an
  // object.
  EXPECT_EQ(json::write(m), R"({"from":"12D3","message":"{\"command\":\"X\"}","timestamp":5,"send_time_ms":5123})");
  m.send_time_ms.reset();
  EXPECT_EQ(json::write(m), R"({"from":"12D3","message":"{\"command\":\"X\"}","timestamp":5,"send_time_ms":null})");
  auto back = parse_json_message(json::write(m));
  ASSERT_TRUE(back);
  // A null send_time_ms reads back as an empty optional, so the round trip is exact.
  EXPECT_EQ(*back, m);
}

TEST(JsonMessage, ReadingForms) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::uint64_t> send_time_ms = std::nullopt;
  };
  // The accepted cases include reversed keys with an unknown nested key, and whitespace and
  // newlines around the object. 5.0 and 5e0 are refused even though they equal 5, and one past the
  // largest 64-bit unsigned value is refused as overflow.
  const Case cases[] = {
      {R"({"from":"a","message":"m","timestamp":5})", true},
      {R"({"from":"a","message":"m","timestamp":5,"send_time_ms":null})", true},
      {R"({"send_time_ms":7,"x":[{"y":1}],"timestamp":5,"message":"m","from":"a"})", true, 7},
      {R"(  {"from":"a","message":"m","timestamp":5}  
 
)", true},
      {R"(["a","m",5])", true},
      {R"(["a","m",5,7])", true, 7},
      {R"(["a","m",5,null])", true},
      {R"(["a","m"])", false},
      {R"(["a","m",5,7,8])", false},
      {R"({"from":"a","message":"m","timestamp":5.0})", false},
      {R"({"from":"a","message":"m","timestamp":5e0})", false},
      {R"({"from":"a","message":"m","timestamp":-1})", false},
      {R"({"from":"a","message":"m","timestamp":"5"})", false},
      {R"({"from":"a","message":"m","timestamp":18446744073709551616})", false},
      {R"({"from":"a","message":"m","timestamp":5,"send_time_ms":1.5})", false},
      {R"({"from":"a","message":"m"})", false},
      {R"({"from":"a","message":{"command":"X"},"timestamp":5})", false},
      {R"({"from":"a","from":"a","message":"m","timestamp":5})", false},
      {R"({"from":"a","message":"m","timestamp":5}{"from":"a","message":"m","timestamp":5})", false},
      {R"({"from":"a","message":"m","timestamp":5},)", false},
      {"", false},
      {"\"text\"", false},
      {"true", false},
      {"null", false},
      {"42", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json_message(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
    // Every accepted case spells from "a", message "m" and timestamp 5, so only send_time_ms
    // varies from case to case.
    if (r && c.ok) {
      EXPECT_EQ(r->from, "a");
      EXPECT_EQ(r->message, "m");
      EXPECT_EQ(r->timestamp, 5u);
      EXPECT_EQ(r->send_time_ms, c.send_time_ms) << c.text;
    }
  }
}

TEST(JsonMessage, DebugText) {
  EXPECT_EQ(debug_text(JsonMessage{.from = "p", .message = "say \"hi\"\n\\", .timestamp = 5, .send_time_ms = 5001}),
            R"(JsonMessage { from: "p", message: "say \"hi\"\n\\", timestamp: 5, send_time_ms: Some(5001) })");
  EXPECT_EQ(debug_text(JsonMessage{.from = "\x1b[2J\xC3\xA9", .message = "", .timestamp = 0, .send_time_ms = std::nullopt}),
            R"(JsonMessage { from: "\u{1b}[2Jé", message: "", timestamp: 0, send_time_ms: None })");
}

}  // namespace
}  // namespace corvane
