/*
 * Reads leads out of PostgreSQL by joining one fixed SELECT to WHERE texts from the filter
 * builder, then turns rows into records strictly by column position. The filter's text and its
 * values travel together: the "?" marks are renumbered first, and the values are bound in the same
 * order. Single lookups and id lists take one pooled connection for one statement. The page call
 * first asks the shared count cache, and on a miss it runs COUNT and page side by side on two
 * connections taken under the database's pair gate. A failed statement or an unreadable row ends
 * the call with that error, with no partial list.
 */
#include "db/leads_db/leads.h"

#include <future>
#include <system_error>

#include "core/sql_text.h"
#include "db/leads_db/filter_sql.h"
#include "db/leads_db/row_read.h"

namespace db::leads_db {

// Column order is a contract with lead_from_row, which reads by index; given_name, phone and
// others occur more than once, so names could not tell them apart. A column added in the middle
// shifts each later index. The lateral subquery returns at most one event, so a lead with many
// events still gives one row, and ON true keeps leads with none. The judge's name is NULL when
// surname is NULL, because || with NULL gives NULL; the optional parts are wrapped in COALESCE for
// that reason.
const std::string_view kLeadSelect = R"SQL(
SELECT l.id, l.docket_number, l.dnh, l.case_caption, l.case_type, l.case_status, l.filing_date,
       l.county, l.court_office, l.otn, l.complaint_number, l.incident_number, l.primary_participant,
       l.dob, l.docket_sheet_url, l.court_summary_url, l.defendant_id, l.plaintiff_id, l.court_id, l.judge_id,
       nh.event_date as next_hearing_date, nh.event_type as next_hearing_type, nh.event_time as next_hearing_time,
       l.primary_charge, l.charge_count, CAST(l.claim_amount AS DOUBLE PRECISION) as claim_amount,
       l.arresting_agency, l.township,
       -- Defendant enriched address info
       d.given_name, d.surname, d.middle_name, d.generational_suffix, d.phone, d.email, d.sex, d.race,
       d.city, d.state, d.zip, d.street,
       -- CASS-Certified validated address
       d.validated_street, d.validated_city, d.validated_state, d.validated_zip, d.validated_zip4,
       d.address_validated, d.address_deliverable, d.address_deliverability_status,
       -- Defendant docket address (original partial from persons table)
       d.docket_city, d.docket_state, d.docket_zip,
       -- Plaintiff info
       p.given_name, p.surname, p.is_organization, p.phone, p.email,
       -- Attorney info
       da.name, da.firm, da.phone, pa.name, pa.firm, pa.phone,
       -- Judge info (build full name from parts)
       TRIM(COALESCE(j.honorific_prefix || ' ', '') ||
       COALESCE(j.given_name, j.first_initial, '') || ' ' ||
       j.surname ||
       COALESCE(' ' || j.generational_suffix, ''))
FROM leads l
LEFT JOIN LATERAL (
SELECT ce.event_date, ce.event_type, ce.event_time
FROM calendar_events ce
WHERE ce.lead_id = l.id
ORDER BY ce.event_date DESC NULLS LAST
LIMIT 1
) nh ON true
LEFT JOIN persons d ON l.defendant_id = d.id
LEFT JOIN persons p ON l.plaintiff_id = p.id
LEFT JOIN attorneys da ON l.defendant_attorney_id = da.id
LEFT JOIN attorneys pa ON l.plaintiff_attorney_id = pa.id
LEFT JOIN judges j ON l.judge_id = j.id
)SQL";

// Index n here is the nth item of kLeadSelect's list, counted from 0: l.id is 0, claim_amount 25,
// the defendant's given_name 28, the plaintiff's 51 and the judge's name 62. A NULL docket number,
// county or court office becomes an empty string; the other nullable columns stay absent, so
// callers can tell "unknown" from "empty".
pg::PgResult<records::Lead> lead_from_row(const pg::Rows& r, int i) {
  records::Lead l;
  l.id = TRY(r.int32(i, 0));
  l.docket_number = TRY(r.opt_text(i, 1)).value_or("");
  l.dnh = TRY(r.opt_text(i, 2));
  l.case_caption = TRY(r.opt_text(i, 3));
  l.case_type = TRY(r.opt_text(i, 4));
  l.case_status = TRY(r.opt_text(i, 5));
  l.filing_date = TRY(r.opt_text(i, 6));
  l.county = TRY(r.opt_text(i, 7)).value_or("");
  l.court_office = TRY(r.opt_text(i, 8)).value_or("");
  l.otn = TRY(r.opt_text(i, 9));
  l.complaint_number = TRY(r.opt_text(i, 10));
  l.incident_number = TRY(r.opt_text(i, 11));
  l.primary_participant = TRY(r.opt_text(i, 12));
  l.dob = TRY(r.opt_text(i, 13));
  l.docket_sheet_url = TRY(r.opt_text(i, 14));
  l.court_summary_url = TRY(r.opt_text(i, 15));
  // The four foreign keys may be NULL, so they go through opt_int32, which tests for NULL before
  // it reads the integer.
  l.defendant_id = TRY(opt_int32(r, i, 16));
  l.plaintiff_id = TRY(opt_int32(r, i, 17));
  l.court_id = TRY(opt_int32(r, i, 18));
  l.judge_id = TRY(opt_int32(r, i, 19));
  l.next_hearing_date = TRY(r.opt_text(i, 20));
  l.next_hearing_type = TRY(r.opt_text(i, 21));
  l.next_hearing_time = TRY(r.opt_text(i, 22));
  l.primary_charge = TRY(r.opt_text(i, 23));
  l.charge_count = TRY(opt_int32(r, i, 24));
  l.claim_amount = TRY(opt_float64(r, i, 25));
  l.arresting_agency = TRY(r.opt_text(i, 26));
  l.township = TRY(r.opt_text(i, 27));
  l.defendant_first_name = TRY(r.opt_text(i, 28));
  l.defendant_last_name = TRY(r.opt_text(i, 29));
  l.defendant_middle_name = TRY(r.opt_text(i, 30));
  l.defendant_suffix = TRY(r.opt_text(i, 31));
  l.defendant_phone = TRY(r.opt_text(i, 32));
  l.defendant_email = TRY(r.opt_text(i, 33));
  l.defendant_sex = TRY(r.opt_text(i, 34));
  l.defendant_race = TRY(r.opt_text(i, 35));
  l.defendant_city = TRY(r.opt_text(i, 36));
  l.defendant_state = TRY(r.opt_text(i, 37));
  l.defendant_zip = TRY(r.opt_text(i, 38));
  l.defendant_street = TRY(r.opt_text(i, 39));
  l.defendant_validated_street = TRY(r.opt_text(i, 40));
  l.defendant_validated_city = TRY(r.opt_text(i, 41));
  l.defendant_validated_state = TRY(r.opt_text(i, 42));
  l.defendant_validated_zip = TRY(r.opt_text(i, 43));
  l.defendant_validated_zip4 = TRY(r.opt_text(i, 44));
  l.defendant_address_validated = TRY(r.opt_boolean(i, 45));
  l.defendant_address_deliverable = TRY(r.opt_boolean(i, 46));
  l.defendant_address_deliverability_status = TRY(r.opt_text(i, 47));
  l.defendant_docket_city = TRY(r.opt_text(i, 48));
  l.defendant_docket_state = TRY(r.opt_text(i, 49));
  l.defendant_docket_zip = TRY(r.opt_text(i, 50));
  l.plaintiff_first_name = TRY(r.opt_text(i, 51));
  l.plaintiff_last_name = TRY(r.opt_text(i, 52));
  l.plaintiff_is_organization = TRY(r.opt_boolean(i, 53));
  l.plaintiff_phone = TRY(r.opt_text(i, 54));
  l.plaintiff_email = TRY(r.opt_text(i, 55));
  l.defendant_attorney_name = TRY(r.opt_text(i, 56));
  l.defendant_attorney_firm = TRY(r.opt_text(i, 57));
  l.defendant_attorney_phone = TRY(r.opt_text(i, 58));
  l.plaintiff_attorney_name = TRY(r.opt_text(i, 59));
  l.plaintiff_attorney_firm = TRY(r.opt_text(i, 60));
  l.plaintiff_attorney_phone = TRY(r.opt_text(i, 61));
  l.judge_name = TRY(r.opt_text(i, 62));
  return l;
}

namespace {

// Keeps the server's row order. The first row that cannot be read fails the whole list.
pg::PgResult<std::vector<records::Lead>> leads_of(const pg::Rows& rows) {
  std::vector<records::Lead> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(TRY(lead_from_row(rows, i)));
  return out;
}

// Values are bound in vector order, which must match the order of the "?" marks in the WHERE text.
// Further parameters, such as an id array or LIMIT, have to be added after these.
pg::Params text_params(const std::vector<std::string>& values) {
  pg::Params p;
  for (const auto& v : values) p.add(v);
  return p;
}

// Joins persons under the same aliases as kLeadSelect, because the filter's clauses may name d or
// p. The events, attorneys and judges are left out: they are LEFT JOINs in the page statement and
// so cannot remove a lead from the matches.
constexpr std::string_view kCountFrom =
    "SELECT COUNT(*) FROM leads l\n"
    "                 LEFT JOIN persons d ON l.defendant_id = d.id\n"
    "                 LEFT JOIN persons p ON l.plaintiff_id = p.id\n"
    "                 ";

// Each half carries its own result, so a failed page does not throw away a good count.
struct Outcomes {
  pg::PgResult<pg::Rows> count;
  pg::PgResult<pg::Rows> page;
};

// COUNT and page at once, each on its own connection; both run to their end. The two
// connections are taken under the pair gate so concurrent calls never deadlock on the pool.
Outcomes count_and_page(const LeadsDatabase& db, const std::string& count_sql, const pg::Params& count_params,
                        const std::string& page_sql, const pg::Params& page_params) {
  // Running out of time at the gate is reported with a pool timeout message, since waiting there
  // is waiting for connections held up by another pair.
  auto timeout = pg::PgError{"pool timed out while waiting for an open connection", {}};
  // Deferred so that the lock is tried with a time limit below instead of blocking without end.
  std::unique_lock gate(*db.pair_gate, std::defer_lock);
  if (!gate.try_lock_for(std::chrono::seconds(15))) return {std::unexpected(timeout), std::unexpected(timeout)};
  // Without the gate, five concurrent calls could each take one of the pool's five connections
  // here and then all wait for a second. With it, only one call at a time is between its first and
  // second connection. An early return releases the gate through the lock's destructor.
  auto count_conn = db.pool->acquire();
  if (!count_conn) return {std::unexpected(count_conn.error()), std::unexpected(count_conn.error())};
  auto page_conn = db.pool->acquire();
  // Released as soon as the second attempt is over, so the statements themselves run outside the
  // gate and other pairs can start meanwhile.
  gate.unlock();
  if (!page_conn) {
    // The count still runs on the one connection obtained; get_leads_page can then cache the total
    // before it returns the page's error.
    auto count = count_conn->exec(count_sql, count_params);
    return {std::move(count), std::unexpected(page_conn.error())};
  }
  // Declared after the connections so that it is destroyed before them. The destructor of a future
  // from std::async waits for its task, so the references captured below outlive the task even if
  // the page statement throws.
  std::future<pg::PgResult<pg::Rows>> count_future;
  try {
    // The launch policy forces a real thread; the default policy could defer the count until get()
    // and lose the overlap.
    count_future = std::async(std::launch::async, [&] { return count_conn->exec(count_sql, count_params); });
  } catch (const std::system_error&) {
    // No thread to spare: run them one after the other.
    auto count = count_conn->exec(count_sql, count_params);
    return {std::move(count), page_conn->exec(page_sql, page_params)};
  }
  auto page = page_conn->exec(page_sql, page_params);
  // Waits for the count even when the page has already failed, so both connections are idle when
  // they are given back.
  return {count_future.get(), std::move(page)};
}

}  // namespace

// Ids are bound as bigint: one beyond the integer column's range matches no row.
pg::PgResult<std::optional<records::Lead>> get_lead(pg::Pool& pool, std::int64_t lead_id) {
  auto rows = TRY(pool.exec(std::string(kLeadSelect) + " WHERE l.id = $1::bigint", pg::Params().add(lead_id)));
  if (rows.size() == 0) return std::optional<records::Lead>{};
  return std::optional<records::Lead>(TRY(lead_from_row(rows, 0)));
}

pg::PgResult<std::vector<records::Lead>> get_leads_by_ids(pg::Pool& pool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<records::Lead>{};
  // The whole list is one array parameter, so the statement text is the same for any number of
  // ids. ANY tests membership: a repeated id gives its lead once, and an unknown id gives no row.
  const std::string sql = std::string(kLeadSelect) + " WHERE l.id = ANY($1::bigint[])";
  auto rows = TRY(pool.exec(sql, pg::Params().add(ids_to_pg_array_literal(ids))));
  return leads_of(rows);
}

namespace {

// Reads column 0 as a 32-bit integer and widens it, the id type that the callers pass around.
pg::PgResult<std::vector<std::int64_t>> ids_of(const pg::Rows& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) ids.push_back(TRY(rows.int32(i, 0)));
  return ids;
}

// Up to this many ids are looked up one by one in the primary key; a longer list is matched as
// a hashed set against the filing-date range instead (a bigint comparison, which the primary
// key cannot serve but the planner can hash).
constexpr std::size_t kLookedUpIds = 2'000;

}  // namespace

pg::PgResult<std::vector<std::int64_t>> get_filtered_lead_ids(const LeadsDatabase& db, const records::LeadFilter& filter) {
  auto f = build_lead_filter_where(filter);
  // The id as second sort key settles equal filing dates, so which leads fall inside the 10000 cap
  // does not vary between runs on unchanged data.
  std::string sql = core::convert_placeholders(
      "SELECT l.id FROM leads l\n"
      "             LEFT JOIN persons d ON l.defendant_id = d.id\n"
      "             LEFT JOIN persons p ON l.plaintiff_id = p.id\n"
      "             " +
      f.where_sql + " ORDER BY l.filing_date DESC, l.id DESC LIMIT 10000");
  auto rows = TRY(db.pool->exec(sql, text_params(f.params)));
  return ids_of(rows);
}

pg::PgResult<std::vector<std::int64_t>> get_filed_lead_ids(const LeadsDatabase& db,
                                                           const std::vector<std::int64_t>& lead_ids,
                                                           const std::optional<std::string>& filing_from,
                                                           const std::optional<std::string>& filing_to) {
  if (lead_ids.empty()) return std::vector<std::int64_t>{};
  // Only the two filing bounds are set; the other fields keep their defaults. Conditions that the
  // builder adds for an empty filter still apply to the claimed leads.
  records::LeadFilter bounds;
  bounds.filing_date_from = filing_from;
  bounds.filing_date_to = filing_to;
  auto f = build_lead_filter_where(bounds);  // no persons condition: the joins are left out
  // A list of 2,000 ids takes the first form and one of 2,001 the second. Both match the same
  // leads; only the cast on l.id differs, and it keeps the primary key index from being used.
  const char* id_clause = lead_ids.size() <= kLookedUpIds ? " AND l.id = ANY(CAST(? AS BIGINT[]))"
                                                           : " AND l.id::bigint = ANY(CAST(? AS BIGINT[]))";
  // The id clause starts with AND, so the builder's WHERE text must hold at least one clause even
  // when both bounds are absent.
  auto sql = core::convert_placeholders("SELECT l.id FROM leads l " + f.where_sql + id_clause);
  auto params = text_params(f.params);
  // Added last because its "?" stands after those of the filter.
  params.add(ids_to_pg_array_literal(lead_ids));
  auto rows = TRY(db.pool->exec(sql, params));
  return ids_of(rows);
}

pg::PgResult<records::LeadsPage> get_leads_page(const LeadsDatabase& db, const records::LeadFilter& filter,
                                                const PageRequest& request) {
  auto f = build_lead_filter_where(filter);
  const auto n = f.params.size();
  // The key holds only the WHERE text and its values. Sort order, limit and offset are not part of
  // it, so paging or re-sorting the same filter reuses one total.
  auto key = LeadCountCache::key_for(f.where_sql, f.params);
  auto column = sort_column(request.sort_by);
  auto direction = sort_direction(request.sort_order);
  // LIMIT and OFFSET are numbered by hand after the filter's values: with 3 of them, they are $4
  // and $5. The id follows the sort direction as a tie-breaker, so leads with equal sort keys do
  // not move between pages on unchanged data.
  std::string page_sql = core::convert_placeholders(
      std::string(kLeadSelect) + " " + f.where_sql + " ORDER BY " + std::string(column) + " " + std::string(direction) +
      ", l.id " + std::string(direction) + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2));
  auto page_params = text_params(f.params);
  // Limit first, then offset, to match $n+1 and $n+2 above.
  page_params.add(request.limit).add(request.offset);

  records::LeadsPage page;
  page.limit = request.limit;
  page.offset = request.offset;
  std::optional<pg::Rows> rows;
  // On a hit a single statement runs, so neither the second connection nor the gate is needed. The
  // total may then be older than the rows beside it.
  if (auto cached = db.count_cache->get(key)) {
    page.total = *cached;
    rows.emplace(TRY(db.pool->exec(page_sql, page_params)));
  } else {
    std::string count_sql = core::convert_placeholders(std::string(kCountFrom) + f.where_sql);
    auto outcomes = count_and_page(db, count_sql, text_params(f.params), page_sql, page_params);
    // If both statements failed, the count's error is the one returned. A failed count leaves
    // here, before anything is cached.
    auto count_rows = TRY(std::move(outcomes.count));
    page.total = TRY(count_rows.int64(0, 0));
    // Stored before the page's result is examined, so a good count is kept even when the page
    // failed. The key is moved and must not be used afterwards.
    db.count_cache->insert(std::move(key), page.total);
    rows.emplace(TRY(std::move(outcomes.page)));
  }
  page.leads = TRY(leads_of(*rows));
  return page;
}

}  // namespace db::leads_db
