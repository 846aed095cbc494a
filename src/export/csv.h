// CSV pieces shared by the lead and claimed-lead exports and the presort files: cell quoting,
// the court text, the 42 base column headers and the header lines. Pure; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace exports {

// The 42 base columns of the claimed-lead file, in file order.
extern const std::array<std::string_view, 42> kBaseColumns;

// White-space runs become one blank, the ends are trimmed; a cell that then holds a comma, a
// double quote or a line feed is quoted with inner quotes doubled.
std::string csv_escape(std::string_view text);

// The court text of a lead: the court office without the judge's name, "Honorable"/"Hon."/
// "Judge" tails and trailing separators; "MDJ-" offices are cut before their fourth hyphen.
std::string normalize_judge_name(std::string_view court_office, std::string_view judge_name);

// The base headers and then the rule columns (each escaped), joined with ",".
std::string export_csv_header(const std::vector<std::string>& rule_columns);

// The presort headers (with the two barcode headers when `with_barcodes`), the base headers
// and the rule columns (each escaped), joined with ",".
std::string presort_csv_header(bool with_barcodes, const std::vector<std::string>& rule_columns);

}  // namespace exports
