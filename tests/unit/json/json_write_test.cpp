/*
 * Tests the writer side of json.h and the UTF-8 helpers. `append_double` prints the shortest text
 * that reads back to the same double, adds ".0" to whole numbers, switches to exponent form
 * outside a fixed range and turns non-finite values into null. `plain_decimal` prints the same
 * digits without an exponent. Strings are escaped, and invalid UTF-8 is replaced rather than
 * rejected, while untyped values keep their number kinds and are written with sorted members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "json/json.h"
#include "base/utf8.h"

namespace corvane {
namespace {

TEST(JsonWrite, DoubleFormat) {
  struct Case {
    double value;
    const char* json;
    const char* plain;
  };
  // Whole numbers up to 9999999999999998 print with ".0", and from 1e16 up they switch to "1e+16".
  // Small values stay decimal down to 0.000015 and use exponent form from 1e-6; negative exponents
  // carry no "+". The null pointers mark values whose plain form is not checked.
  const Case cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {2.0, "2.0", "2"},
      {1.5, "1.5", "1.5"},
      {-0.1, "-0.1", "-0.1"},
      {0.00001, "0.00001", "0.00001"},
      {0.000015, "0.000015", "0.000015"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {123.25, "123.25", "123.25"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9.999999999999998e15, "9999999999999998.0", "9999999999999998"},
      {1e16, "1e+16", "10000000000000000"},
      {1.2345e20, "1.2345e+20", "123450000000000000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {5e-324, "5e-324", nullptr},
      {std::numeric_limits<double>::infinity(), "null", "inf"},
      {-std::numeric_limits<double>::infinity(), "null", "-inf"},
      {std::nan(""), "null", "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_double(out, c.value);
    EXPECT_EQ(out, c.json) << c.json;
    if (c.plain) {
      EXPECT_EQ(json::plain_decimal(c.value), c.plain) << c.json;
    }
    if (std::isfinite(c.value)) {
      // Every finite output must read back to the identical double, so the shortest form loses no
      // bits.
      EXPECT_EQ(json::read<double>(out), c.value) << c.json;
    }
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never throws: each ill-formed subsequence becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.text), c.json);
  }
}

TEST(JsonWrite, UntypedValuesKeepKindsAndSortMembers) {
  JsonValue v = JsonValue::object();
  v["b"] = 5u;
  v["a"] = JsonValue::array({-5, 5.0, true, nullptr, "x"});
  v["\xC3\xA9"] = 1e-7;
  v["B"] = JsonValue::object();
  // Members come out sorted by bytes: "B" (0x42) before "a", and "é" (lead byte 0xC3) last. 5.0
  // keeps its float kind and prints as "5.0".
  EXPECT_EQ(json::dump(v), "{\"B\":{},\"a\":[-5,5.0,true,null,\"x\"],\"b\":5,\"\xC3\xA9\":1e-7}");
  // Re-reading gives back the same kinds.
  auto again = json::read<JsonValue>(json::dump(v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, v);
  EXPECT_TRUE((*again)["a"][1].is_number_float());
}

TEST(Utf8, LossyConversionReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r(kReplacementCharacter);
  const Case cases[] = {
      {"abc", "abc"},
      {"\x80", r},
      {"\xC2", r},
      {"\xC2\x41", r + "A"},
      {"\xE0\x80\x80", r + r + r},  // overlong lead: each byte alone
      {"\xE1\x80", r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF1\x80\x80\xC3\xA9", r + "\xC3\xA9"},
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text);
    // is_valid_utf8 holds exactly when the lossy conversion changes nothing.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace corvane
