/*
 * Builds the text pieces of the export files: escaped cells, header lines and the court name
 * cleared of the judge. The court text is worked out by cutting step by step from the end, first
 * the judge's name as a whole and in pieces, then titles, then a leftover name after the last
 * hyphen. Both header functions share one column table, whose order the row code has to follow.
 */
#include "export/csv.h"

#include "core/unicode.h"

namespace exports {
namespace {

std::string_view trim(std::string_view s) { return core::trim_unicode_space(s); }

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Removes `name` (or "-name") from the end of `text`, as the court-text rule says.
std::string_view drop_name_tail(std::string_view text, std::string_view name) {
  // The match is case-sensitive and at the very end only. With the name "Doe", "Court-Doe" matches
  // here, while "Court - Doe" matches below, where the hyphen left over is stripped; both give
  // "Court".
  const std::string hyphened = "-" + std::string(name);
  if (ends_with(text, hyphened)) return trim(text.substr(0, text.size() - hyphened.size()));
  if (ends_with(text, name)) {
    auto rest = trim(text.substr(0, text.size() - name.size()));
    return trim(strip_trailing(rest, '-'));
  }
  return text;
}

// The pieces of a judge name between blanks, commas and hyphens that are at least three bytes
// long (initials such as "J." are skipped).
std::vector<std::string_view> name_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end, so that the last piece is closed like the others. The pieces are
  // views into `s` and live no longer than its text.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ' ' && s[i] != ',' && s[i] != '-') continue;
    if (i - start >= 3) out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Joins the cells as they are, so text that may need quoting must be escaped beforehand.
std::string join_header(std::vector<std::string> cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += cells[i];
  }
  return out;
}

}  // namespace

// Column positions are a contract with base_values and kBaseKeys in the export data code: a column
// added, removed or moved here must change there as well, or values land under the wrong header.
const std::array<std::string_view, 42> kBaseColumns = {
    "Docket Number",         "Case Caption",          "Case Type",           "Case Status",
    "Filing Date",           "County",                "Court",               "Judge",
    "Defendant Name",        "Defendant_First_Name",  "Defendant_Middle_Name", "Defendant_Last_Name",
    "Defendant_Suffix",      "Docket City",           "Docket State",        "Docket Zip",
    "Street",                "City",                  "State",               "Zip",
    "Phone",                 "Email",                 "Validated Street",    "Validated City",
    "Validated State",       "Validated Zip",         "Validated Zip4",      "Address Deliverable",
    "Plaintiff Name",        "Predicted Gender",      "Primary Charge",      "Charge Codes",
    "All Charges",           "Arresting Agency",      "Township",            "Next Hearing Date",
    "Next Hearing Time",     "Claim Amount",          "Docket Sheet URL",    "Plaintiff Attorney",
    "Enriched",              "Validated"};

std::string csv_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  bool quote = false;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = core::decode_utf8_at(text, i);
    if (ch.valid && core::is_unicode_space(ch.code)) {
      // A blank is only noted here and written before the next visible character, which drops
      // blanks at both ends and joins runs. Nothing is noted while the output is empty.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, ch.size));
      // Testing the first byte is enough, since no byte of a multi-byte UTF-8 character equals a
      // comma or a quote.
      if (text[i] == ',' || text[i] == '"') quote = true;
    }
    i += ch.size;
  }
  if (!quote) return out;
  std::string quoted = "\"";
  // For example the cell a,  "b" has its blanks joined to a, "b" and ends up as "a, ""b""".
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string normalize_judge_name(std::string_view court_office, std::string_view judge_name) {
  std::string_view text = trim(court_office);

  if (text.size() >= 4 && core::ascii_lower(text.substr(0, 4)) == "mdj-") {
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '-') continue;
      // "MDJ-12-1-05-Doe" becomes "MDJ-12-1-05". An office with fewer hyphens goes through the
      // general steps below.
      if (++hyphens == 4) return std::string(trim(text.substr(0, i)));
    }
  }

  const std::string_view name = trim(judge_name);
  // An empty name would match the end of any text and take trailing hyphens with it.
  if (!name.empty()) {
    text = drop_name_tail(text, name);
    // Catches names written in another order. For the judge "Doe, Jane", "Criminal Division - Hon.
    // Jane Doe" loses "Doe", then "Jane", and keeps "Hon." for the title step, which leaves
    // "Criminal Division".
    for (auto piece : name_pieces(name)) text = drop_name_tail(text, piece);
  }

  std::string current(text);
  for (std::string_view title : {"honorable", "hon.", "judge"}) {
    // Positions found in this copy are used on `current`, so the lowering must not change the
    // number of bytes.
    const std::string lower = core::ascii_lower(current);
    std::size_t from = 0, at = std::string::npos;
    while ((from = lower.find(title, from)) != std::string::npos) {
      // A title counts only at the start of a word; what follows it is not checked. Everything
      // from the title on is cut, so a text that begins with one becomes empty.
      if (from == 0 || lower[from - 1] == ' ' || lower[from - 1] == ',' || lower[from - 1] == '-') {
        at = from;
        break;
      }
      ++from;
    }
    if (at == std::string::npos) continue;
    std::string_view cut = trim(std::string_view(current).substr(0, at));
    cut = strip_trailing(cut, ',');
    cut = trim(strip_trailing(cut, '-'));
    current = std::string(cut);
  }

  // Removes a "last, first" name that the steps above did not match: "Family Court-Doe, Jane"
  // becomes "Family Court". A comma before the last hyphen only, as in "Court, Div-A", leaves the
  // text alone.
  const auto last_hyphen = current.rfind('-');
  if (current.find(',') != std::string::npos && last_hyphen != std::string::npos &&
      current.find(',', last_hyphen + 1) != std::string::npos)
    current = std::string(trim(std::string_view(current).substr(0, last_hyphen)));
  return current;
}

std::string export_csv_header(const std::vector<std::string>& rule_columns) {
  std::vector<std::string> cells(kBaseColumns.begin(), kBaseColumns.end());
  for (const auto& c : rule_columns) cells.push_back(csv_escape(c));
  return join_header(std::move(cells));
}

std::string presort_csv_header(bool with_barcodes, const std::vector<std::string>& rule_columns) {
  std::vector<std::string> cells = {"Presort_Level", "Bundle_ID", "Bundle_Sequence", "Tray_Label"};
  // The flag must be the same as the one given to presort_csv_row, or rows and header differ by
  // two columns.
  if (with_barcodes) {
    cells.emplace_back("IMB_Barcode");
    cells.emplace_back("IMB_Routing_Code");
  }
  cells.insert(cells.end(), kBaseColumns.begin(), kBaseColumns.end());
  for (const auto& c : rule_columns) cells.push_back(csv_escape(c));
  return join_header(std::move(cells));
}

}  // namespace exports
