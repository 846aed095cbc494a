/*
 * Rewrites statement texts by plain scanning, without parsing them, so that pieces written apart
 * can be joined into one numbered statement.
 */
#include "core/sql_text.h"

namespace core {

// Walking bytes is safe for UTF-8: continuation bytes never equal '?' or a digit.
std::string convert_placeholders(std::string_view statement) {
  std::string out;
  out.reserve(statement.size() + 8);
  std::size_t counter = 1;
  for (std::size_t i = 0; i < statement.size();) {
    if (statement[i] != '?') {
      out += statement[i++];
      continue;
    }
    // Old digits are dropped, not reused: "a = ?2 AND b = ?1" becomes "a = $1 AND b = $2", so
    // values have to be bound in the order the marks appear.
    ++i;
    while (i < statement.size() && statement[i] >= '0' && statement[i] <= '9') ++i;
    out += '$';
    out += std::to_string(counter++);
  }
  return out;
}

std::string where_to_and(std::string_view filter) {
  constexpr std::string_view kWhere = "WHERE";
  std::string out;
  out.reserve(filter.size());
  std::size_t from = 0;
  for (auto at = filter.find(kWhere); at != std::string_view::npos; at = filter.find(kWhere, from)) {
    out.append(filter, from, at - from);
    out += "AND";
    from = at + kWhere.size();
  }
  out.append(filter, from);
  return out;
}

std::vector<std::string> numbered_placeholders(std::size_t count, std::size_t first) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back("$" + std::to_string(first + i));
  return out;
}

}  // namespace core
