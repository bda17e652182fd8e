#include "console/log_text.h"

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

}  // namespace
}  // namespace corvane
