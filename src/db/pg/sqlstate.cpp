#include "db/pg/sqlstate.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace db::pg {

// Objects already there (42P07 table, 42701 column, 42710 object, 42P06 schema, 42723 function),
// missing (42P01 table, 42703 column, 42704 object, 42883 function or operator), of another kind
// (42809) or definition (42804 datatype mismatch, 42P16 table, 42P17 object, 42611 column, 42830
// foreign key, 42P10 column reference, 42846 cast), and class 23: rows there that a key or
// constraint refuses. Rights (42501), syntax and every other class say nothing of the shape.
bool other_shape(const PgError& e) {
  static constexpr std::string_view kCodes[] = {"42P07", "42701", "42710", "42P06", "42723", "42P01",
                                                "42703", "42704", "42883", "42809", "42804", "42P16",
                                                "42P17", "42611", "42830", "42P10", "42846"};
  const std::string_view code = e.sqlstate;
  if (code.size() != 5) return false;
  return code.starts_with("23") || std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool database_away(const PgError& e) {
  const std::string_view code = e.sqlstate;
  return e.connection_failed || code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03" ||
         code == "53300";
}

}  // namespace db::pg
