/*
 * Checks log_text, which escapes text for a single log line and cuts long text, and debug_quoted,
 * which also quotes it. The escape table shows what passes through and how each unsafe byte is
 * written. The cut tables count the limit in output bytes.
 */
#include "console/log_text.h"

#include "console/debug_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(LogText, Escapes) {
  const EscapeCase cases[] = {
      {"12D3KooWAbc", "12D3KooWAbc"},
      {"", ""},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"line\nforged [TX] line", "line\\nforged [TX] line"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x8d", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x8d"},
      {"c1 \xc2\x9b", "c1 \\u{009b}"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", "sep \\u{2028} \\u{2029}"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.in), c.out) << c.out;
  }
}

struct CutCase {
  const char* name;
  std::string in;
  std::size_t max_bytes;
  std::string out;
};

// Cut after escaping, counted in escaped bytes, never inside a character or
// an escape; the note gives the length of the whole original text.
TEST(LogText, LongTextIsCutWithItsLength) {
  const CutCase cases[] = {
      {"fits exactly", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd\u2026 (5 bytes)"},
      {"two-byte characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9\u2026 (6 bytes)"},
      {"an escape that would not fit", "a\nb", 2, "a\u2026 (3 bytes)"},
      {"escaped C1 controls", "\xc2\x85\xc2\x85\xc2\x85", 17, "\\u{0085}\\u{0085}\u2026 (6 bytes)"},
      {"invalid bytes", "\xff\xff", 5, "\\xff\u2026 (2 bytes)"},
      {"nothing fits", "\xe2\x80\xa8", 4, "\u2026 (3 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_text(c.in, c.max_bytes), c.out) << c.name;
  }
}

TEST(LogText, AHugeTextIsBoundedByDefault) {
  std::string huge;
  // 4 Mi two-byte characters make an 8388608-byte input, and the output is bounded by the default
  // limit plus room for the note.
  for (int i = 0; i < 4 * 1024 * 1024; ++i) huge += "\xc2\x85";
  const std::string shown = log_text(huge);
  EXPECT_LE(shown.size(), kLogTextMaxBytes + 32);
  EXPECT_TRUE(shown.ends_with("\u2026 (8388608 bytes)")) << shown.substr(shown.size() - 40);
}

TEST(DebugQuoted, LongTextIsCutAfterItsClosingQuote) {
  // The quotes do not count toward the limit. An invalid byte becomes U+FFFD rather than an \xHH
  // escape, and its three bytes are kept or dropped together.
  const CutCase cases[] = {
      {"fits", "ab", 2, "\"ab\""},
      {"escaped quote would not fit", "ab\"c", 3, "\"ab\"\u2026 (4 bytes)"},
      {"invalid byte shown whole", "a\xff" "b", 4, "\"a\xef\xbf\xbd\"\u2026 (3 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in, c.max_bytes), c.out) << c.name;
  }
}

}  // namespace
}  // namespace corvane
