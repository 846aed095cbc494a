/*
 * Turns filter records into the text of a WHERE clause plus the list of values for its
 * placeholders, and maps sort requests to fixed SQL words. The two lead-filter builders go through
 * Builder and write plain "?" marks, matched by position; the analytics builder writes numbered
 * ones such as "?2". In both, text and values must grow in the same order. The clauses use the
 * table aliases l, d and p, which the surrounding query has to define.
 */
#include "db/leads_db/filter_sql.h"

#include <charconv>
#include <cmath>

namespace db::leads_db {
namespace {

// The lead's latest dated calendar event; undated events never hide a dated one.
constexpr std::string_view kLatestEventDate =
    "(SELECT ce.event_date FROM calendar_events ce WHERE ce.lead_id = l.id "
    "ORDER BY ce.event_date DESC NULLS LAST LIMIT 1)";

// Keeps one rule: the nth "?" in the joined clauses takes the nth entry of params_. Whoever adds a
// clause must add its values before the next clause with marks is added.
class Builder {
 public:
  // This first clause is always there, so finish never produces a bare "WHERE ".
  Builder() { clauses_.emplace_back("l.phase1_status = 'complete'"); }

  void add(std::string clause, std::initializer_list<std::string> values = {}) {
    clauses_.push_back(std::move(clause));
    for (const auto& v : values) params_.push_back(v);
  }
  // "<column> IN (?, ?, ...)" when the list is not empty.
  void in_list(std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    clauses_.push_back(std::string(column) + " IN (" + marks(values.size()) + ")");
    params_.insert(params_.end(), values.begin(), values.end());
  }
  void push_params(const std::vector<std::string>& values) { params_.insert(params_.end(), values.begin(), values.end()); }

  // Callable only on a Builder being given up, because it moves the values out.
  FilterSql finish() && {
    FilterSql out;
    out.where_sql = "WHERE ";
    for (std::size_t i = 0; i < clauses_.size(); ++i) {
      if (i > 0) out.where_sql += " AND ";
      out.where_sql += clauses_[i];
    }
    out.params = std::move(params_);
    return out;
  }

  // 3 gives "?, ?, ?". 0 gives an empty string, and "IN ()" is not valid in Postgres, so callers
  // test for an empty list first.
  static std::string marks(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
    return s;
  }

 private:
  std::vector<std::string> clauses_;
  std::vector<std::string> params_;
};

std::string pattern(const std::string& v) { return "%" + v + "%"; }

// Holds three marks, so callers pass the same pattern three times. The last test joins both names,
// letting a search such as "A B" match across them. If one name is NULL the joined test cannot
// match, but the other name's own test still can.
std::string name_clause(char alias) {
  std::string a(1, alias);
  return "(" + a + ".given_name ILIKE ? OR " + a + ".surname ILIKE ? OR (" + a + ".given_name || ' ' || " + a +
         ".surname) ILIKE ?)";
}

// Clauses shared by both lead-filter builders, in their common order, up to and including the
// charge-grade clause.
void common_head(Builder& b, const records::LeadFilter& f, bool hearing_on_lead_column) {
  b.in_list("l.county", f.counties);
  b.in_list("l.case_type", f.case_types);
  b.in_list("l.case_status", f.case_statuses);
  if (f.filing_date_from) b.add("l.filing_date >= ?", {*f.filing_date_from});
  if (f.filing_date_to) b.add("l.filing_date <= ?", {*f.filing_date_to});
  // One builder compares the date stored on the lead, the other works it out from the calendar
  // events. A lead for which this is NULL passes neither bound.
  std::string hearing = hearing_on_lead_column ? std::string("l.next_hearing_date") : std::string(kLatestEventDate);
  if (f.next_hearing_from) b.add(hearing + " >= ?", {*f.next_hearing_from});
  if (f.next_hearing_to) b.add(hearing + " <= ?", {*f.next_hearing_to});
  if (f.defendant_name) {
    auto p = pattern(*f.defendant_name);
    b.add(name_clause('d'), {p, p, p});
  }
  if (f.plaintiff_name) {
    auto p = pattern(*f.plaintiff_name);
    b.add(name_clause('p'), {p, p, p});
  }
  // Any one of the names is enough. Two names give "(X OR X)" with six marks, where X is the name
  // clause, and the values follow in the same order.
  if (!f.plaintiff_names.empty()) {
    std::string clause = "(";
    std::vector<std::string> values;
    for (std::size_t i = 0; i < f.plaintiff_names.size(); ++i) {
      if (i > 0) clause += " OR ";
      clause += name_clause('p');
      auto p = pattern(f.plaintiff_names[i]);
      values.insert(values.end(), {p, p, p});
    }
    b.add(clause + ")");
    b.push_params(values);
  }
  // False means the same as unset: no clause, rather than a search for leads without an address.
  if (f.has_enriched_address.value_or(false)) b.add("d.street IS NOT NULL AND d.street != ''");
  if (f.has_felony.value_or(false))
    b.add("EXISTS (SELECT 1 FROM charges c WHERE c.lead_id = l.id AND c.is_felony = true)");
  if (!f.charge_grades.empty()) {
    b.add("EXISTS (SELECT 1 FROM lead_charges lc2 WHERE lc2.lead_id = l.id AND lc2.grade IN (" +
          Builder::marks(f.charge_grades.size()) + "))");
    b.push_params(f.charge_grades);
  }
}

void amounts(Builder& b, const records::LeadFilter& f) {
  // Values travel as text, so the CAST makes this a numeric comparison.
  if (f.claim_amount_min) b.add("l.claim_amount >= CAST(? AS DOUBLE PRECISION)", {amount_text(*f.claim_amount_min)});
  if (f.claim_amount_max) b.add("l.claim_amount <= CAST(? AS DOUBLE PRECISION)", {amount_text(*f.claim_amount_max)});
}

void search(Builder& b, const records::LeadFilter& f) {
  if (!f.search_text) return;
  auto p = pattern(*f.search_text);
  b.add("(l.docket_number ILIKE ? OR l.case_caption ILIKE ? OR l.primary_charge ILIKE ?)", {p, p, p});
}

// Id lists travel as one bigint array each: an id beyond the column's range matches nothing.
void excluded(Builder& b, const records::LeadFilter& f) {
  if (!f.exclude_lead_ids.empty())
    b.add("l.id != ALL(CAST(? AS BIGINT[]))", {ids_to_pg_array_literal(f.exclude_lead_ids)});
}

}  // namespace

// All clauses are joined with AND. An empty include_lead_ids sets no limit; it does not mean that
// no lead matches.
FilterSql build_lead_filter_where(const records::LeadFilter& f) {
  Builder b;
  common_head(b, f, false);
  if (!f.statutes.empty()) {
    b.add("EXISTS (SELECT 1 FROM lead_charges lc3 JOIN statutes s ON lc3.statute_id = s.id WHERE lc3.lead_id = l.id "
          "AND s.full_code IN (" +
          Builder::marks(f.statutes.size()) + "))");
    b.push_params(f.statutes);
  }
  amounts(b, f);
  b.in_list("l.arresting_agency", f.arresting_agencies);
  b.in_list("l.township", f.townships);
  b.in_list("l.court_office", f.courts);
  search(b, f);
  excluded(b, f);
  if (!f.include_lead_ids.empty())
    b.add("l.id = ANY(CAST(? AS BIGINT[]))", {ids_to_pg_array_literal(f.include_lead_ids)});
  return std::move(b).finish();
}

// Narrower than build_lead_filter_where: hearing dates come from l.next_hearing_date, and
// statutes, arresting agencies, townships and include_lead_ids are ignored.
FilterSql build_contextual_filter_where(const records::LeadFilter& f) {
  Builder b;
  common_head(b, f, true);
  amounts(b, f);
  b.in_list("l.court_office", f.courts);
  search(b, f);
  excluded(b, f);
  return std::move(b).finish();
}

FilterSql build_analytics_filter_sql(const records::AnalyticsFilterRequest& f) {
  std::vector<std::string> clauses{"l.phase1_status = 'complete'"};
  std::vector<std::string> params;
  // Stores the value first and then uses the new count as its number, so the first value is "?1".
  auto next = [&](const std::string& v) {
    params.push_back(v);
    return "?" + std::to_string(params.size());
  };
  if (f.date_from) clauses.push_back("l.filing_date >= " + next(*f.date_from));
  if (f.date_to) clauses.push_back("l.filing_date <= " + next(*f.date_to));
  // With date_from already taking ?1, counties A and B give "l.county IN (?2, ?3)". An absent list
  // and an empty one both add nothing.
  auto in_list = [&](std::string_view column, const std::optional<std::vector<std::string>>& values) {
    if (!values || values->empty()) return;
    std::string clause = std::string(column) + " IN (";
    for (std::size_t i = 0; i < values->size(); ++i) clause += (i ? ", " : "") + next((*values)[i]);
    clauses.push_back(clause + ")");
  };
  in_list("l.county", f.counties);
  in_list("l.case_type", f.case_types);
  in_list("l.court_office", f.courts);
  FilterSql out;
  out.where_sql = "WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) out.where_sql += (i ? " AND " : "") + clauses[i];
  out.params = std::move(params);
  return out;
}

// 4, 7 and 9 give "{4,7,9}", and no ids give "{}". The whole list fills one placeholder, however
// long it is.
std::string ids_to_pg_array_literal(const std::vector<std::int64_t>& ids) {
  std::string s = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(ids[i]);
  }
  return s + "}";
}

// Writes the shortest digits that read back as the same double, without an exponent: 1500.5 gives
// "1500.5". NaN and the infinities use spellings Postgres accepts for DOUBLE PRECISION.
std::string amount_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[512];  // fixed notation of the largest double has 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// Only these fixed names can reach the SQL; an unknown or absent value sorts by filing date. For
// "next_hearing_date" the query must also define the alias nh.
std::string_view sort_column(const std::optional<std::string>& sort_by) {
  if (sort_by) {
    if (*sort_by == "county") return "l.county";
    if (*sort_by == "case_type") return "l.case_type";
    if (*sort_by == "claim_amount") return "l.claim_amount";
    if (*sort_by == "next_hearing_date") return "nh.event_date";
  }
  return "l.filing_date";
}

// Only the exact spellings "asc" and "ASC" sort upward; "Asc", other text or no value gives DESC.
std::string_view sort_direction(const std::optional<std::string>& sort_order) {
  return sort_order && (*sort_order == "asc" || *sort_order == "ASC") ? "ASC" : "DESC";
}

}  // namespace db::leads_db
