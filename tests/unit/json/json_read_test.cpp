/*
 * Tests the reader built on json.h, first at the level of raw parsing and then for typed values.
 * The raw tests check that each number keeps its kind (unsigned, signed or float), that exactly
 * one value with only JSON whitespace is accepted, that nesting depth is capped, and that error
 * text stays short and printable. The typed tests declare `json_record` and `json_enum` hooks,
 * found through `std::type_identity`, for a small record, a record that nests it beside an untyped
 * map, and an enum. They then read these from object or positional-array form and check each error
 * kind and the exact message text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace corvane {
namespace {

// The example of json.h, kept compiling and true.
struct Ping {
  // Required field, like `seq` below: an absent key fails with MissingField, and a non-string
  // value fails with InvalidType.
  std::string from;
  std::uint64_t seq = 0;
  // Optional field: an absent key and `null` both read as empty, and `write` prints it as `null`.
  std::optional<double> rtt_ms;
};

// The array form is positional in field order, and `min_array_elements(2)` lets it stop after
// `seq`. So `["a",1]` reads, `["a"]` fails, and so does a fourth element; the message reads "2 to
// 3 elements".
constexpr auto json_record(std::type_identity<Ping>) {
  return json::record("Ping", json::field("from", &Ping::from), json::field("seq", &Ping::seq),
                      json::field("rtt_ms", &Ping::rtt_ms))
      .min_array_elements(2);
}

struct Outer {
  Ping inner;
  // Untyped member: a repeated key inside it keeps the last value and is not an error, unlike a
  // repeated record field.
  JsonMap params;
};

constexpr auto json_record(std::type_identity<Outer>) {
  return json::record("Outer", json::field("inner", &Outer::inner), json::field("params", &Outer::params));
}

enum class Colour { Red, Green };
constexpr auto json_enum(std::type_identity<Colour>) {
  // Each value maps to its JSON string, which is matched case-sensitively when reading and emitted
  // when writing.
  return std::array{std::pair{Colour::Red, std::string_view("red")}, std::pair{Colour::Green, std::string_view("green")}};
}

using json::ErrorKind;

TEST(JsonParse, NumberKindsAreKept) {
  struct Case {
    std::string text;
    JsonValue::value_t kind;
  };
  // 18446744073709551615 is 2^64−1 and still fits unsigned, while one more falls back to float;
  // likewise −2^63 stays signed and −2^63−1 becomes float. A fraction or exponent gives float even
  // for a whole number ("5e0"), and "-0" stays signed.
  const Case cases[] = {
      {"5", JsonValue::value_t::number_unsigned},
      {"0", JsonValue::value_t::number_unsigned},
      {"18446744073709551615", JsonValue::value_t::number_unsigned},
      {"18446744073709551616", JsonValue::value_t::number_float},
      {"-5", JsonValue::value_t::number_integer},
      {"-0", JsonValue::value_t::number_integer},
      {"-9223372036854775808", JsonValue::value_t::number_integer},
      {"-9223372036854775809", JsonValue::value_t::number_float},
      {"5.0", JsonValue::value_t::number_float},
      {"5e0", JsonValue::value_t::number_float},
      {"1E+2", JsonValue::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message;
    EXPECT_EQ(doc->root().type(), c.kind) << c.text;
  }
}

TEST(JsonParse, RejectsAnythingButOneValueWithWhitespace) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":1} \n\n ", true},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"{}x", false},
      {"1 2", false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {"{}\f", false},            // form feed is not JSON whitespace
      {"\v{}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"01", false},
      {"+1", false},
      {"NaN", false},
      {"1e400", false},  // not finite
      {"\"\\ud800\"", false},  // lone surrogate
      {"\"\xC3\x28\"", false},  // invalid UTF-8 in a string
      {"\"\xED\xA0\x80\"", false},  // surrogate encoded in UTF-8
      {"\"\xC0\xAF\"", false},      // overlong
      {"\"a\x01\"", false},         // raw control character
      {std::string("{\"a\":1}\0", 8), false},
      {"/*c*/{}", false},
      {"\"\\u00e9\xE2\x82\xAC\"", true},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << "[" << c.text << "] " << (doc ? "" : doc.error().message);
  }
}

TEST(JsonParse, NestingIsBounded) {
  // nested(n) yields n opening and n closing brackets, so nested(64) is 64 levels deep; the
  // default limit accepts that and rejects 65 as TooDeep.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(64)));
  auto deep = json::parse(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::TooDeep);
  // Far beyond the limit the parser stops early instead of exhausting memory or stack.
  EXPECT_FALSE(json::parse(std::string(5'000'000, '[')));
  // A custom limit counts the same way: depth 3 passes and 4 fails.
  EXPECT_TRUE(json::parse(nested(3), json::ParseLimits{.max_depth = 3}));
  EXPECT_FALSE(json::parse(nested(4), json::ParseLimits{.max_depth = 3}));
}

TEST(JsonParse, ErrorTextIsShortAndPrintable) {
  // A 100,000-byte string ending in a raw control byte and a terminal escape sequence: the message
  // must stay under 300 bytes and contain no byte below 0x20, so neither the bulk nor the escape
  // reaches the log.
  std::string text = "\"" + std::string(100'000, 'a') + "\x01\x1b[31m\"";
  auto doc = json::parse(text);
  ASSERT_FALSE(doc);
  EXPECT_LT(doc.error().message.size(), 300u);
  for (char c : doc.error().message) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  EXPECT_EQ(doc.error().message.rfind("parse error at line 1", 0), 0u) << doc.error().message;
}

TEST(JsonRecord, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    std::optional<ErrorKind> error;  // nullopt: reads as from "a", seq 1
    std::optional<double> rtt_ms = std::nullopt;
  };
  // `seq` accepts only an unsigned-integer token: 1.0 and 1e0 (float kind), −1, "1", true and 2^64
  // (which parses as float) all fail as InvalidType. An explicit null for a required field is
  // InvalidType, not MissingField. A repeated optional key counts as a duplicate even when both
  // values are null.
  const Case cases[] = {
      {R"({"from":"a","seq":1})", {}},
      {R"({"seq":1,"from":"a"})", {}},
      {R"({"seq":1,"from":"a","rtt_ms":null})", {}},
      {R"({"seq":1,"from":"a","rtt_ms":2})", {}, 2.0},
      {R"({"extra":[{"x":[1,2]}],"seq":1,"from":"a","extra":5})", {}},  // unknown keys skipped, even repeated
      {R"({"from":"a"})", ErrorKind::MissingField},
      {R"({"from":"a","seq":null})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":1,"from":"b"})", ErrorKind::DuplicateField},
      {R"({"from":"a","seq":1,"rtt_ms":null,"rtt_ms":null})", ErrorKind::DuplicateField},
      {R"({"from":"a","seq":1.0})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":1e0})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":-1})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":"1"})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":true})", ErrorKind::InvalidType},
      {R"({"from":"a","seq":18446744073709551616})", ErrorKind::InvalidType},
      {R"({"from":1,"seq":1})", ErrorKind::InvalidType},
      {R"(["a",1])", {}},
      {R"(["a",1,null])", {}},
      {R"(["a",1,0.5])", {}, 0.5},
      {R"(["a"])", ErrorKind::InvalidLength},
      {R"(["a",1,null,4])", ErrorKind::InvalidLength},
      {R"([1,"a"])", ErrorKind::InvalidType},
      {R"("a")", ErrorKind::InvalidType},
      {R"(5)", ErrorKind::InvalidType},
      {R"(null)", ErrorKind::InvalidType},
      {R"({"from":"a","seq":1} x)", ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto r = json::read<Ping>(c.text);
    // A case with an error kind must fail with that kind; any other case must read as from "a",
    // seq 1, with the listed rtt_ms.
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->from, "a");
      EXPECT_EQ(r->seq, 1u);
      EXPECT_EQ(r->rtt_ms, c.rtt_ms) << c.text;
    }
  }
}

TEST(JsonRecord, ErrorTextsNameTheField) {
  // Each message names the offending field and the record, and a type error also shows the value
  // as written (5.0) and the kind expected.
  EXPECT_EQ(json::read<Ping>(R"({"from":"a"})").error().message, "missing field `seq` in Ping");
  EXPECT_EQ(json::read<Ping>(R"({"from":"a","seq":5.0})").error().message,
            "invalid type: floating-point number 5.0, expected an unsigned integer at `seq` of Ping");
  EXPECT_EQ(json::read<Ping>(R"({"from":"a","seq":1,"seq":2})").error().message,
            "duplicate field `seq` in Ping");
  EXPECT_EQ(json::read<Ping>(R"(["a"])").error().message,
            "invalid length 1, expected Ping as an array of 2 to 3 elements");
}

TEST(JsonRecord, RepeatedKeysInsideUntypedValuesKeepTheLast) {
  // "k" appears twice in the untyped map and its second value repeats "z", so the last of each
  // wins and leaves {"z":2}.
  auto r = json::read<Outer>(R"({"inner":{"from":"a","seq":1},"params":{"k":1,"k":{"z":1,"z":2}}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::dump(r->params.at("k")), R"({"z":2})");
  // A record nested in a record still rejects its own repeated keys.
  auto dup = json::read<Outer>(R"({"inner":{"from":"a","seq":1,"seq":1},"params":{}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::DuplicateField);
  // A replaced value's repetitions do not leak onto a record read later.
  auto replaced = json::read<Outer>(
      R"({"zz":{"seq":1,"seq":2},"zz":0,"params":{},"inner":{"seq":1,"from":"a"}})");
  EXPECT_TRUE(replaced) << replaced.error().message;
}

TEST(JsonRecord, EnumsIntegersAndVectors) {
  EXPECT_EQ(json::read<Colour>(R"("green")"), Colour::Green);
  // Matching is case-sensitive, and the message lists every known name.
  EXPECT_EQ(json::read<Colour>(R"("Green")").error().message, "unknown variant `Green`, expected `red` or `green`");
  EXPECT_EQ(json::write(Colour::Red), R"("red")");
  EXPECT_EQ(json::read<std::uint8_t>("255"), 255);
  // 256 has the right kind but is out of range for uint8, so it fails as InvalidValue rather than
  // InvalidType.
  EXPECT_EQ(json::read<std::uint8_t>("256").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(json::read<std::int32_t>("-5"), -5);
  // An unsigned token is accepted for a signed target when it fits; 2^63 below does not fit int64.
  EXPECT_EQ(json::read<std::int32_t>("5"), 5);
  EXPECT_FALSE(json::read<std::int32_t>("5.5"));
  EXPECT_FALSE(json::read<std::int64_t>("9223372036854775808"));
  auto doubles = json::read<std::vector<double>>("[1, -2, 2.5, 1e300]");
  ASSERT_TRUE(doubles);
  EXPECT_EQ(*doubles, (std::vector<double>{1.0, -2.0, 2.5, 1e300}));
  // Vector elements are read strictly: null is not a double.
  EXPECT_FALSE(json::read<std::vector<double>>("[1,null]"));
}

TEST(JsonRecord, HeaderExample) {
  std::expected<Ping, json::Error> p = json::read<Ping>(R"({"seq":1,"from":"a"})");
  ASSERT_TRUE(p);
  // Writing always uses object form in field declaration order and prints an empty optional as
  // null.
  EXPECT_EQ(json::write(*p), R"({"from":"a","seq":1,"rtt_ms":null})");
  EXPECT_TRUE(json::read<Ping>(R"(["a",1])"));
  EXPECT_TRUE(json::read<Ping>(R"(["a",1,null])"));
  // A value already in memory, such as a command parameter, reads the same way.
  auto from_param = json::from_value<Ping>(JsonValue::array({"b", 2u, 0.5}));
  ASSERT_TRUE(from_param);
  EXPECT_EQ(from_param->rtt_ms, 0.5);
  EXPECT_FALSE(json::from_value<Ping>(JsonValue::array({"b", 2.0})));
}

}  // namespace
}  // namespace corvane
