/*
 * Checks the text rewriting that turns question-mark placeholders into numbered ones and joins
 * filter clauses onto a statement. The pieces are joined first and numbered last, since numbering
 * restarts at $1 with each call.
 */
#include "core/sql_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Digits after a question mark are dropped and numbers follow appearance, so "?7 ... ?2" becomes
// $1 and $2 and arguments must be bound in that order. Quotes are not parsed: the mark in 'a?'
// takes a number too.
TEST(ConvertPlaceholders, NumbersInOrderOfAppearance) {
  const Case cases[] = {
      {"a = ? AND b IN (?, ?)", "a = $1 AND b IN ($2, $3)"},
      {"x = ?7 OR y = ?2", "x = $1 OR y = $2"},
      {"??", "$1$2"},
      {"?12a", "$1a"},
      {"?3?4", "$1$2"},
      {"'a?'", "'a$1'"},
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"x = ?", "x = $1"},
      {"name = 'Zoë?' AND ?", "name = 'Zoë$1' AND $2"},
      {"日本?語?", "日本$1語$2"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::convert_placeholders(c.input), c.expected) << c.input;
}

TEST(ConvertPlaceholders, CounterRestartsEachCall) {
  EXPECT_EQ(core::convert_placeholders("? ?"), "$1 $2");
  EXPECT_EQ(core::convert_placeholders("?"), "$1");
}

TEST(ConvertPlaceholders, PastNine) {
  std::string in, out;
  for (int i = 1; i <= 12; ++i) {
    in += "?,";
    out += "$" + std::to_string(i) + ",";
  }
  EXPECT_EQ(core::convert_placeholders(in), out);
}

// Plain text replacement, not word matching, so "NOWHERE" becomes "NOAND"; lower case is left
// alone.
TEST(WhereToAnd, ReplacesCapitalWhereOnly) {
  const Case cases[] = {
      {"WHERE a = ? AND b = ?", "AND a = ? AND b = ?"},
      {"NOWHERE", "NOAND"},
      {"", ""},
      {"where a = 1", "where a = 1"},
      {"WHEREWHERE x", "ANDAND x"},
      {"WHER E", "WHER E"},
      {"WHERE a WHERE b", "AND a AND b"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::where_to_and(c.input), c.expected) << c.input;
}

// The filter's own ?1 ends up as $2, because the tenant's mark comes first in the joined text.
TEST(WhereToAnd, AnalyticsFilterRenumberedAfterJoin) {
  const std::string statement =
      "SELECT count(*) FROM leads WHERE tenant_id = ? " + core::where_to_and("WHERE state = ?1 AND court = ?2");
  EXPECT_EQ(core::convert_placeholders(statement),
            "SELECT count(*) FROM leads WHERE tenant_id = $1 AND state = $2 AND court = $3");
}

// Takes the count, then the first number: (2, 9) gives $9 and $10.
TEST(NumberedPlaceholders, CountAndFirstNumber) {
  using V = std::vector<std::string>;
  EXPECT_EQ(core::numbered_placeholders(3, 3), (V{"$3", "$4", "$5"}));
  EXPECT_EQ(core::numbered_placeholders(1, 1), (V{"$1"}));
  EXPECT_EQ(core::numbered_placeholders(0, 2), V{});
  EXPECT_EQ(core::numbered_placeholders(2, 9), (V{"$9", "$10"}));
}

}  // namespace
