// Helpers for assembling statement texts whose values still travel as bound parameters.
// They never look at values and never fail. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Every "?" (with any digits right after it dropped) becomes "$1", "$2", ... in order of
// appearance. Knows no SQL: a "?" inside a quoted literal is numbered too.
std::string convert_placeholders(std::string_view statement);

// Every "WHERE" (capitals, even inside a longer word) becomes "AND", so a filter can follow
// an existing WHERE clause.
std::string where_to_and(std::string_view filter);

// "$first", "$first+1", ... (count texts) for the inside of "IN (...)"; join with ", ".
std::vector<std::string> numbered_placeholders(std::size_t count, std::size_t first);

}  // namespace core
