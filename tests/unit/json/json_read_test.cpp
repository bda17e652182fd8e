#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace corvane {
namespace {

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<double> ratio;
};

constexpr auto json_record(std::type_identity<Sample>) {
  return json::record("Sample", json::field("name", &Sample::name), json::field("count", &Sample::count),
                      json::field("ratio", &Sample::ratio))
      .min_array_elements(2);
}

struct Outer {
  Sample inner;
  JsonMap params;
};

constexpr auto json_record(std::type_identity<Outer>) {
  return json::record("Outer", json::field("inner", &Outer::inner), json::field("params", &Outer::params));
}

enum class Colour { Red, Green };
constexpr auto json_enum(std::type_identity<Colour>) {
  return std::array{std::pair{Colour::Red, std::string_view("red")}, std::pair{Colour::Green, std::string_view("green")}};
}

using json::ErrorKind;

TEST(JsonParse, NumberKindsAreKept) {
  struct Case {
    std::string text;
    JsonValue::value_t kind;
  };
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
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(64)));
  auto deep = json::parse(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::TooDeep);
  // Far beyond the limit the parser stops early instead of exhausting memory or stack.
  EXPECT_FALSE(json::parse(std::string(5'000'000, '[')));
  EXPECT_TRUE(json::parse(nested(3), json::ParseLimits{.max_depth = 3}));
  EXPECT_FALSE(json::parse(nested(4), json::ParseLimits{.max_depth = 3}));
}

TEST(JsonParse, ErrorTextIsShortAndPrintable) {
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
    std::optional<ErrorKind> error;  // nullopt: reads as name "a", count 1
    std::optional<double> ratio = std::nullopt;
  };
  const Case cases[] = {
      {R"({"name":"a","count":1})", {}},
      {R"({"count":1,"name":"a"})", {}},
      {R"({"count":1,"name":"a","ratio":null})", {}},
      {R"({"count":1,"name":"a","ratio":2})", {}, 2.0},
      {R"({"extra":[{"x":[1,2]}],"count":1,"name":"a","extra":5})", {}},  // unknown keys skipped, even repeated
      {R"({"name":"a"})", ErrorKind::MissingField},
      {R"({"name":"a","count":null})", ErrorKind::InvalidType},
      {R"({"name":"a","count":1,"name":"b"})", ErrorKind::DuplicateField},
      {R"({"name":"a","count":1,"ratio":null,"ratio":null})", ErrorKind::DuplicateField},
      {R"({"name":"a","count":1.0})", ErrorKind::InvalidType},
      {R"({"name":"a","count":1e0})", ErrorKind::InvalidType},
      {R"({"name":"a","count":-1})", ErrorKind::InvalidType},
      {R"({"name":"a","count":"1"})", ErrorKind::InvalidType},
      {R"({"name":"a","count":true})", ErrorKind::InvalidType},
      {R"({"name":"a","count":18446744073709551616})", ErrorKind::InvalidType},
      {R"({"name":1,"count":1})", ErrorKind::InvalidType},
      {R"(["a",1])", {}},
      {R"(["a",1,null])", {}},
      {R"(["a",1,0.5])", {}, 0.5},
      {R"(["a"])", ErrorKind::InvalidLength},
      {R"(["a",1,null,4])", ErrorKind::InvalidLength},
      {R"([1,"a"])", ErrorKind::InvalidType},
      {R"("a")", ErrorKind::InvalidType},
      {R"(5)", ErrorKind::InvalidType},
      {R"(null)", ErrorKind::InvalidType},
      {R"({"name":"a","count":1} x)", ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto r = json::read<Sample>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->name, "a");
      EXPECT_EQ(r->count, 1u);
      EXPECT_EQ(r->ratio, c.ratio) << c.text;
    }
  }
}

TEST(JsonRecord, ErrorTextsNameTheField) {
  EXPECT_EQ(json::read<Sample>(R"({"name":"a"})").error().message, "missing field `count` in Sample");
  EXPECT_EQ(json::read<Sample>(R"({"name":"a","count":5.0})").error().message,
            "invalid type: floating-point number 5.0, expected an unsigned integer at `count` of Sample");
  EXPECT_EQ(json::read<Sample>(R"({"name":"a","count":1,"count":2})").error().message,
            "duplicate field `count` in Sample");
  EXPECT_EQ(json::read<Sample>(R"(["a"])").error().message,
            "invalid length 1, expected Sample as an array of 2 to 3 elements");
}

TEST(JsonRecord, RepeatedKeysInsideUntypedValuesKeepTheLast) {
  auto r = json::read<Outer>(R"({"inner":{"name":"a","count":1},"params":{"k":1,"k":{"z":1,"z":2}}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::dump(r->params.at("k")), R"({"z":2})");
  // A record nested in a record still rejects its own repeated keys.
  auto dup = json::read<Outer>(R"({"inner":{"name":"a","count":1,"count":1},"params":{}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::DuplicateField);
  // A replaced value's repetitions do not leak onto a record read later.
  auto replaced = json::read<Outer>(
      R"({"zz":{"count":1,"count":2},"zz":0,"params":{},"inner":{"count":1,"name":"a"}})");
  EXPECT_TRUE(replaced) << replaced.error().message;
}

TEST(JsonRecord, EnumsIntegersAndVectors) {
  EXPECT_EQ(json::read<Colour>(R"("green")"), Colour::Green);
  EXPECT_EQ(json::read<Colour>(R"("Green")").error().message, "unknown variant `Green`, expected `red` or `green`");
  EXPECT_EQ(json::write(Colour::Red), R"("red")");
  EXPECT_EQ(json::read<std::uint8_t>("255"), 255);
  EXPECT_EQ(json::read<std::uint8_t>("256").error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(json::read<std::int32_t>("-5"), -5);
  EXPECT_EQ(json::read<std::int32_t>("5"), 5);
  EXPECT_FALSE(json::read<std::int32_t>("5.5"));
  EXPECT_FALSE(json::read<std::int64_t>("9223372036854775808"));
  auto doubles = json::read<std::vector<double>>("[1, -2, 2.5, 1e300]");
  ASSERT_TRUE(doubles);
  EXPECT_EQ(*doubles, (std::vector<double>{1.0, -2.0, 2.5, 1e300}));
  EXPECT_FALSE(json::read<std::vector<double>>("[1,null]"));
}

}  // namespace
}  // namespace corvane
