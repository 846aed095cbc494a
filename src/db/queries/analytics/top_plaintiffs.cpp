/*
 * Ranks plaintiffs by merging the spellings of a name that the database counts separately. Each
 * raw name is normalised, tested against the public bodies and added to a map; the sums are then
 * title-cased, sorted and cut. The limit comes last because a limit in the statement could drop
 * spellings before they are merged: "Acme, Inc." with 3 and "ACME LLC" with 2 make one "Acme" of
 * 5.
 */
#include "db/queries/analytics/top_plaintiffs.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/lists.h"
#include "core/sql_text.h"
#include "core/unicode.h"
#include "db/leads_db/filter_sql.h"
#include "db/queries/analytics/filter_params.h"

namespace db::queries::analytics::top_plaintiffs {
namespace {

constexpr std::array<std::string_view, 14> kLegalForms = {"LLC", "INC", "CORP",         "CORPORATION", "LP",
                                                          "LLP", "PA",  "PC",           "CO",          "LTD",
                                                          "INCORPORATED", "ASSOC", "ASSOCIATES", "PARTNERS"};
constexpr std::array<std::string_view, 7> kPublicBodies = {"COMMONWEALTH", "PENNDOT",       "DEPARTMENT OF", "DEPT OF",
                                                           "CITY OF",      "UNITED STATES", "USA"};

// `from` must not be empty, or the search would hit the same place forever. Inserted text is not
// searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  return out.append(text.substr(pos));
}

// Letters and digits, and every byte of a non-ASCII character, belong to words.
bool word_byte(char c) {
  // A plain char may be signed, which would make bytes from 0x80 up negative and fail the first
  // test.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// A hit inside a longer word does not end the search: in "SUSAN USA" the one at 1 is rejected and
// the one at 6 counts.
bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool starts = pos == 0 || !word_byte(text[pos - 1]);
    const bool ends = pos + word.size() == text.size() || !word_byte(text[pos + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// The caller's text is only compared; the SQL gets one of three fixed clauses.
const char* case_clause(const std::optional<std::string>& case_type) {
  if (case_type == "Civil") return "l.case_type = 'Civil'";
  if (case_type == "Landlord/Tenant") return "l.case_type = 'Landlord/Tenant'";
  return "l.case_type IN ('Civil', 'Landlord/Tenant')";
}

}  // namespace

std::string normalize_plaintiff_name(std::string_view name) {
  std::string text = core::upper_text(name);
  for (char c : {',', '.', ';', ':', '-'}) std::replace(text.begin(), text.end(), c, ' ');
  // A form at the very end has no blank after it, so it is cut apart from the inner ones. "Acme,
  // Inc." is by now "ACME  INC " and loses its form in the second step, "ACME LLC" in the first.
  // The leading blank in the pattern keeps a form that opens the name, so "PARTNERS GROUP" stays
  // whole.
  for (auto word : kLegalForms) {
    const std::string pattern = " " + std::string(word);
    if (text.ends_with(pattern)) text.resize(text.size() - pattern.size());
    text = replace_all(text, pattern + " ", " ");
  }
  std::string out;
  for (const auto& piece : core::split_words(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Patterns of two words match only with a single blank between them, so "Dept. of Revenue" is
// recognised only after normalize_plaintiff_name.
bool is_private_plaintiff(std::string_view name) {
  const std::string upper = core::upper_text(name);
  if (upper.empty()) return false;
  return std::none_of(kPublicBodies.begin(), kPublicBodies.end(), [&](auto p) { return has_word(upper, p); });
}

std::string title_case(std::string_view name) {
  std::string out;
  for (const auto& word : core::split_words(name)) {
    if (!out.empty()) out += ' ';
    for (std::size_t pos = 0; pos < word.size();) {
      const auto c = core::decode_utf8_at(word, pos);
      // The view spans all bytes of the character, so a multi-byte letter is converted whole.
      const std::string_view one(word.data() + pos, c.size);
      out += pos == 0 ? core::upper_text(one) : core::lower_text(one);
      pos += c.size;
    }
  }
  return out;
}

pg::PgResult<std::vector<records::ChartDataPoint>> get_top_plaintiffs(pg::Pool& pool,
                                                                      const records::AnalyticsFilterRequest& filter,
                                                                      std::int32_t limit,
                                                                      const std::optional<std::string>& case_type) {
  auto where = leads_db::build_analytics_filter_sql(filter);
  // An id without a matching person gives a blank name through the ELSE branch, and an
  // organisation without a given name gives NULL; both are skipped below.
  auto sql = core::convert_placeholders(
      std::string("SELECT\nCASE\nWHEN p.is_organization = TRUE THEN p.given_name\n"
                  "ELSE TRIM(COALESCE(p.given_name, '') || ' ' || COALESCE(p.surname, ''))\nEND as raw_name,\n"
                  "COUNT(*) as name_count\nFROM leads l\nLEFT JOIN persons p ON l.plaintiff_id = p.id\nWHERE ") +
      case_clause(case_type) + "\nAND l.plaintiff_id IS NOT NULL\nAND l.phase1_status = 'complete'\n" +
      core::where_to_and(where.where_sql) + "\nGROUP BY raw_name");
  auto rows = TRY(pool.exec(sql, filter_params(where)));
  std::map<std::string, std::int64_t> merged;
  for (int i = 0; i < rows.size(); ++i) {
    auto raw = TRY(rows.opt_text(i, 0)).value_or("");
    auto count = TRY(rows.int64(i, 1));
    if (raw.empty()) continue;
    auto name = normalize_plaintiff_name(raw);
    if (name.empty() || !is_private_plaintiff(name)) continue;
    merged[name] += count;
  }
  std::vector<records::ChartDataPoint> out;
  out.reserve(merged.size());
  for (const auto& [name, count] : merged) out.push_back({title_case(name), count});
  // The map yields names in ascending order, and the stable sort keeps that order among equal
  // counts.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
  if (limit >= 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace db::queries::analytics::top_plaintiffs
