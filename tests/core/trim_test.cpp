// Trimming Unicode White_Space at both ends of UTF-8 text.
#include <gtest/gtest.h>

#include <string_view>

#include "core/unicode.h"

namespace {

TEST(TrimUnicodeSpace, CutsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u3000 a b \u2028\u200a", "a b"},  // no-break, ideographic, line separator, hair space
      {"  x\u00a0y  ", "x\u00a0y"},
      {"\u200bx\u200b", "\u200bx\u200b"},        // zero-width space is not White_Space
      {" \xff ", "\xff"},                        // an invalid byte counts as text
      {"\xc2 ", "\xc2"},                         // a cut-off sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(core::trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
