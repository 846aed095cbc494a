/*
 * Fills the explorer's choice lists with distinct values from the database. The fixed lists arrive
 * as one stream of tagged rows that is split by tag and sorted here. The contextual lists build
 * the filter's WHERE text once and place it in three statements, each bound to the same values.
 * These run as separate pool calls with no common transaction, so a change in between can show in
 * one list and not in another; the first failure ends the call.
 */
#include "db/leads_db/options.h"

#include <algorithm>

#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"

namespace db::leads_db {
namespace {

// The first column tells get_filter_options which list a row belongs to, so a tag changed here
// must change there too. Each LIMIT applies inside its own subquery, so a long list cannot crowd
// out another. With no ORDER BY, which values survive a cap is up to the server.
constexpr std::string_view kFixedLists =
    "SELECT 'county' as type, county as value FROM (SELECT DISTINCT county FROM leads WHERE county IS NOT NULL LIMIT 100) AS v\n"
    "UNION ALL\n"
    "SELECT 'case_type' as type, case_type as value FROM (SELECT DISTINCT case_type FROM leads WHERE case_type IS NOT NULL LIMIT 20) AS v\n"
    "UNION ALL\n"
    "SELECT 'case_status' as type, case_status as value FROM (SELECT DISTINCT case_status FROM leads WHERE case_status IS NOT NULL LIMIT 20) AS v\n"
    "UNION ALL\n"
    "SELECT 'grade' as type, grade as value FROM (SELECT DISTINCT grade FROM lead_charges WHERE grade IS NOT NULL LIMIT 30) AS v\n"
    "UNION ALL\n"
    "SELECT 'court' as type, court_office as value FROM (SELECT DISTINCT court_office FROM leads WHERE court_office IS NOT NULL AND court_office != '' LIMIT 200) AS v";

// Supplies the aliases d and p that the filter's clauses may use; it must follow "leads l"
// directly and precede the WHERE text.
constexpr std::string_view kFilteredLeads =
    "LEFT JOIN persons d ON l.defendant_id = d.id\n"
    "LEFT JOIN persons p ON l.plaintiff_id = p.id\n";

// The SQL must contain f.where_sql exactly once and no other "?", or the placeholders and the
// bound values no longer pair up.
pg::PgResult<pg::Rows> run_filtered(const LeadsDatabase& db, const std::string& sql, const FilterSql& f) {
  pg::Params params;
  for (const auto& v : f.params) params.add(v);
  return db.pool->exec(core::convert_placeholders(sql), params);
}

// Reads column 0 and keeps the server's order.
pg::PgResult<std::vector<std::string>> non_null_texts(const pg::Rows& rows) {
  std::vector<std::string> out;
  for (int i = 0; i < rows.size(); ++i)
    if (auto v = TRY(rows.opt_text(i, 0))) out.push_back(std::move(*v));
  return out;
}

}  // namespace

pg::PgResult<records::FilterOptions> get_filter_options(const LeadsDatabase& db) {
  auto rows = TRY(db.pool->exec(kFixedLists));
  records::FilterOptions o;
  for (int i = 0; i < rows.size(); ++i) {
    auto tag = TRY(rows.opt_text(i, 0));
    auto value = TRY(rows.opt_text(i, 1));
    // Rows lacking a tag or a value are skipped, and a tag that matches no branch below is dropped
    // silently.
    if (!tag || !value) continue;
    if (*tag == "county") o.counties.push_back(std::move(*value));
    else if (*tag == "case_type") o.case_types.push_back(std::move(*value));
    else if (*tag == "case_status") o.case_statuses.push_back(std::move(*value));
    else if (*tag == "grade") o.charge_grades.push_back(std::move(*value));
    else if (*tag == "court") o.courts.push_back(std::move(*value));
  }
  // std::string compares bytes as unsigned: capitals before lower case.
  for (auto* list : {&o.counties, &o.case_types, &o.case_statuses, &o.charge_grades, &o.courts})
    std::stable_sort(list->begin(), list->end());
  return o;
}

pg::PgResult<records::ContextualFilterOptions> get_contextual_filter_options(const LeadsDatabase& db,
                                                                             const records::LeadFilter& filter) {
  auto f = build_contextual_filter_where(filter);
  // Used as a subquery for the statutes, so leads are chosen by the filter and their charges are
  // joined outside it.
  std::string lead_ids = "SELECT l.id FROM leads l\n" + std::string(kFilteredLeads) + f.where_sql;
  records::ContextualFilterOptions o;

  auto statutes = TRY(run_filtered(db,
                                   "SELECT DISTINCT s.full_code, s.description\n"
                                   "FROM statutes s\n"
                                   "INNER JOIN lead_charges lc ON lc.statute_id = s.id\n"
                                   "WHERE lc.lead_id IN (" +
                                       lead_ids +
                                       ")\n"
                                       "ORDER BY s.full_code\n"
                                       "LIMIT 500",
                                   f));
  // DISTINCT covers code and description together, so a code stored with two descriptions appears
  // twice. A NULL code becomes an empty string and its entry stays.
  for (int i = 0; i < statutes.size(); ++i) {
    records::Statute s;
    s.full_code = TRY(statutes.opt_text(i, 0)).value_or("");
    s.description = TRY(statutes.opt_text(i, 1));
    o.statutes.push_back(std::move(s));
  }

  // The extra conditions begin with AND and so rely on the WHERE text never being empty. They drop
  // NULL and empty names before the cap of 200 is applied.
  auto agencies = TRY(run_filtered(db,
                                   "SELECT DISTINCT l.arresting_agency\n"
                                   "FROM leads l\n" +
                                       std::string(kFilteredLeads) + f.where_sql +
                                       " AND l.arresting_agency IS NOT NULL AND l.arresting_agency != ''\n"
                                       "ORDER BY l.arresting_agency\n"
                                       "LIMIT 200",
                                   f));
  o.arresting_agencies = TRY(non_null_texts(agencies));

  auto townships = TRY(run_filtered(db,
                                    "SELECT DISTINCT l.township\n"
                                    "FROM leads l\n" +
                                        std::string(kFilteredLeads) + f.where_sql +
                                        " AND l.township IS NOT NULL AND l.township != ''\n"
                                        "ORDER BY l.township\n"
                                        "LIMIT 200",
                                    f));
  o.townships = TRY(non_null_texts(townships));
  return o;
}

}  // namespace db::leads_db
