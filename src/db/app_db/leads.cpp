/*
 * Stores a tenant's claims on leads and reads them back, singly, by id or through a filter.
 * where_text turns the filter into SQL and bound values in one pass, and the page, the id list and
 * the count all build on it, so they agree on which rows match. Reads of whole claims share
 * kColumns and claimed_from_row, which are tied together by column position. Nothing here opens or
 * commits a transaction; a caller that needs its inserts to stand or fall with other work passes
 * its own.
 */
#include "db/app_db/leads.h"

#include "core/sql_text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/batch_ops.h"
#include "db/leads_db/filter_sql.h"

namespace db::app_db::leads {
namespace {

using records::ClaimedLead;

// Holds the SELECT keyword and ends in a newline, so callers append "FROM ..." directly. The 23
// columns are read by position 0 to 22 in claimed_from_row; adding or moving one means changing
// both, along with statements elsewhere that are read through claimed_lead_from_row.
constexpr std::string_view kColumns =
    "SELECT id, tenant_id, user_id, lead_id, docket_number, claimed_at, notes, enriched, enriched_at, exported, "
    "exported_at, validated, validated_at, mailed, mailed_at, emailed, emailed_at, texted, texted_at, responded, "
    "responded_at, hired, hired_at\n";

// A null flag column reads as false, while a failed read is still passed on as an error.
pg::PgResult<bool> flag(const pg::Rows& rows, int r, int c) {
  auto v = TRY(rows.opt_boolean(r, c));
  return v.value_or(false);
}

// From position 7 on, the columns come in pairs, a flag and then its time: enriched at 7 and 8, up
// to hired at 21 and 22. The times are optional and are not checked against their flags.
pg::PgResult<ClaimedLead> claimed_from_row(const pg::Rows& rows, int r) {
  ClaimedLead c;
  c.id = TRY(rows.text(r, 0));
  c.tenant_id = TRY(rows.text(r, 1));
  c.user_id = TRY(rows.text(r, 2));
  c.lead_id = TRY(rows.int64(r, 3));
  c.docket_number = TRY(rows.text(r, 4));
  c.claimed_at = TRY(rows.text(r, 5));
  c.notes = TRY(rows.opt_text(r, 6));
  c.enriched = TRY(flag(rows, r, 7));
  c.enriched_at = TRY(rows.opt_text(r, 8));
  c.exported = TRY(flag(rows, r, 9));
  c.exported_at = TRY(rows.opt_text(r, 10));
  c.validated = TRY(flag(rows, r, 11));
  c.validated_at = TRY(rows.opt_text(r, 12));
  c.mailed = TRY(flag(rows, r, 13));
  c.mailed_at = TRY(rows.opt_text(r, 14));
  c.emailed = TRY(flag(rows, r, 15));
  c.emailed_at = TRY(rows.opt_text(r, 16));
  c.texted = TRY(flag(rows, r, 17));
  c.texted_at = TRY(rows.opt_text(r, 18));
  c.responded = TRY(flag(rows, r, 19));
  c.responded_at = TRY(rows.opt_text(r, 20));
  c.hired = TRY(flag(rows, r, 21));
  c.hired_at = TRY(rows.opt_text(r, 22));
  return c;
}

// The result keeps the row order of the statement, so any ordering has to come from its SQL.
pg::PgResult<std::vector<ClaimedLead>> claims_of(const pg::Rows& rows) {
  std::vector<ClaimedLead> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(claimed_from_row(rows, r)));
  return out;
}

// "tenant_id = $1 AND ..." with the filter's values appended to `params` (which already holds
// $1 .. $first-1). Nothing when the lead-id restriction is present but empty.
std::optional<std::string> where_text(const ClaimedLeadFilter& f, std::size_t first, pg::Params& params) {
  // Tested before anything is appended. Callers must treat the missing text as "no match" and
  // answer empty or 0; running without a WHERE text would drop the tenant condition too.
  if (f.lead_ids && f.lead_ids->empty()) return std::nullopt;
  std::string sql = "tenant_id = $1";
  // The first free parameter number. It must be one more than the number of values already in
  // params, or the placeholders would point at the wrong values.
  std::size_t n = first;
  // Adds the placeholder and its value in one step, which keeps numbers and values aligned when
  // conditions are absent. With first = 4 and only enriched and search set, the text becomes
  // "tenant_id = $1 AND enriched = $4 AND docket_number ILIKE $5".
  auto clause = [&](std::string_view text, const auto& value) {
    sql += " AND " + std::string(text) + "$" + std::to_string(n++);
    params.add(value);
  };
  if (f.enriched) clause("enriched = ", *f.enriched);
  // Both day limits are inclusive. The comparison is on text, so it follows the calendar for days
  // written as in RFC 3339, such as "2024-03-09"; without the zero padding the order would break.
  if (f.claimed_from) clause("LEFT(claimed_at, 10) >= ", *f.claimed_from);
  if (f.claimed_to) clause("LEFT(claimed_at, 10) <= ", *f.claimed_to);
  // The percent signs are part of the bound value, not the SQL: a search for "123" binds "%123%"
  // and finds the digits anywhere in the docket number, in any letter case.
  if (f.search) clause("docket_number ILIKE ", "%" + *f.search + "%");
  if (f.exported) clause("exported = ", *f.exported);
  if (f.validated) clause("validated = ", *f.validated);
  // Written out by hand because the placeholder sits inside ANY(...) with a cast. All ids travel
  // as one array literal, so the statement text does not grow with their number.
  if (f.lead_ids) {
    sql += " AND lead_id = ANY($" + std::to_string(n++) + "::bigint[])";
    params.add(leads_db::ids_to_pg_array_literal(*f.lead_ids));
  }
  return sql;
}

// Shared by both public overloads; Exec is either a transaction or the pool, and only its exec is
// used. An error stops the loop and returns no list. On a transaction the caller decides what
// happens to the earlier inserts, while on the pool they are not tied together by anything here.
template <class Exec>
DbResult<std::vector<ClaimedLead>> insert_each(Exec& exec, std::string_view tenant_id, std::string_view user_id,
                                               const std::vector<std::pair<std::int64_t, std::string>>& leads) {
  std::vector<ClaimedLead> created;
  for (const auto& [lead_id, docket_number] : leads) {
    ClaimedLead c;
    c.id = core::random_uuid();
    c.tenant_id = std::string(tenant_id);
    c.user_id = std::string(user_id);
    c.lead_id = lead_id;
    c.docket_number = docket_number;
    c.claimed_at = core::now_rfc3339();
    // The unique pair (tenant_id, lead_id) decides conflicts, not the docket number or the user. A
    // lead listed twice in one call is therefore claimed once, with the docket number of its first
    // pair.
    auto rows = TRY(exec.exec(
        "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at)\n"
        "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (tenant_id, lead_id) DO NOTHING",
        pg::Params().add(c.id).add(c.tenant_id).add(c.user_id).add(c.lead_id).add(c.docket_number).add(c.claimed_at)));
    // A skipped conflict affects 0 rows, so its prepared record is dropped and its new id is never
    // stored.
    if (rows.affected() == 1) created.push_back(std::move(c));
  }
  return created;
}

}  // namespace

DbResult<std::vector<ClaimedLead>> insert_claimed_leads(pg::Transaction& tx, std::string_view tenant_id,
                                                        std::string_view user_id,
                                                        const std::vector<std::pair<std::int64_t, std::string>>& leads) {
  return insert_each(tx, tenant_id, user_id, leads);
}

DbResult<std::vector<ClaimedLead>> insert_claimed_leads(pg::Pool& pool, std::string_view tenant_id,
                                                        std::string_view user_id,
                                                        const std::vector<std::pair<std::int64_t, std::string>>& leads) {
  return insert_each(pool, tenant_id, user_id, leads);
}

// The tenant is part of the lookup, so another tenant's claim id gives the same empty answer as an
// unknown one.
DbResult<std::optional<ClaimedLead>> get_claimed_lead(pg::Pool& pool, std::string_view claimed_lead_id,
                                                      std::string_view tenant_id) {
  auto rows = TRY(pool.exec(std::string(kColumns) + "FROM claimed_leads WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(claimed_lead_id).add(tenant_id)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(claimed_from_row(rows, 0));
}

DbResult<std::vector<std::int64_t>> get_claimed_lead_ids(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec("SELECT lead_id FROM claimed_leads WHERE tenant_id = $1", pg::Params().add(tenant_id)));
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) ids.push_back(TRY(rows.int64(r, 0)));
  return ids;
}

DbResult<std::vector<ClaimedLead>> get_claimed_leads(pg::Pool& pool, std::string_view tenant_id,
                                                     const ClaimedLeadFilter& filter, std::optional<std::int32_t> limit,
                                                     std::optional<std::int32_t> offset) {
  pg::Params params;
  // Limit and offset take $2 and $3 before the filter is built, whichever conditions follow; that
  // is why where_text starts at 4 here and at 2 in the functions without paging.
  params.add(tenant_id).add(limit.value_or(100)).add(offset.value_or(0));
  auto where = where_text(filter, 4, params);
  if (!where) return std::vector<ClaimedLead>{};
  // Claims made at the same instant are ordered by id. Without that tie-break their order could
  // differ between two queries, and a claim could repeat or go missing across pages.
  auto rows = TRY(pool.exec(std::string(kColumns) + "FROM claimed_leads WHERE " + *where +
                                "\nORDER BY claimed_at DESC, id DESC LIMIT $2 OFFSET $3",
                            params));
  return TRY(claims_of(rows));
}

DbResult<std::vector<std::string>> get_claimed_lead_ids_filtered(pg::Pool& pool, std::string_view tenant_id,
                                                                 const ClaimedLeadFilter& filter) {
  pg::Params params;
  params.add(tenant_id);
  auto where = where_text(filter, 2, params);
  if (!where) return std::vector<std::string>{};
  // Uses the same ordering as get_claimed_leads. While the data is unchanged, the page at offset
  // 100 starts with the id at index 100 of this list.
  auto rows = TRY(pool.exec("SELECT id FROM claimed_leads WHERE " + *where + " ORDER BY claimed_at DESC, id DESC",
                            params));
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) ids.push_back(TRY(rows.text(r, 0)));
  return ids;
}

DbResult<std::int64_t> get_claimed_leads_count(pg::Pool& pool, std::string_view tenant_id,
                                               const ClaimedLeadFilter& filter) {
  pg::Params params;
  params.add(tenant_id);
  auto where = where_text(filter, 2, params);
  if (!where) return 0;
  auto rows = TRY(pool.exec("SELECT COUNT(*) FROM claimed_leads WHERE " + *where, params));
  // COUNT(*) without grouping always yields one row, so row 0 can be read without a size check.
  return TRY(rows.int64(0, 0));
}

DbResult<std::vector<ClaimedLead>> get_claimed_leads_by_ids(pg::Pool& pool, std::string_view tenant_id,
                                                            const std::vector<std::string>& claimed_lead_ids) {
  if (claimed_lead_ids.empty()) return std::vector<ClaimedLead>{};
  std::string sql = std::string(kColumns) + "FROM claimed_leads WHERE tenant_id = $1 AND id IN (";
  // Numbering starts at 2 because $1 is the tenant: three ids give "$2, $3, $4". The values must
  // be added in that order, tenant first. An id listed twice still returns its claim once, since
  // IN only tests membership.
  auto marks = core::numbered_placeholders(claimed_lead_ids.size(), 2);
  for (std::size_t i = 0; i < marks.size(); ++i) sql += (i ? ", " : "") + marks[i];
  sql += ")";
  pg::Params params;
  params.add(tenant_id);
  for (const auto& id : claimed_lead_ids) params.add(id);
  auto rows = TRY(pool.exec(sql, params));
  return TRY(claims_of(rows));
}

// The affected count is not examined, so success does not prove that a claim was marked. Marking
// again overwrites the earlier time.
DbResult<void> mark_enriched(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id) {
  TRY(pool.exec("UPDATE claimed_leads SET enriched = true, enriched_at = $1 WHERE id = $2 AND tenant_id = $3",
                pg::Params().add(core::now_rfc3339()).add(claimed_lead_id).add(tenant_id)));
  return {};
}

DbResult<void> mark_validated(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id) {
  TRY(pool.exec("UPDATE claimed_leads SET validated = true, validated_at = $1 WHERE id = $2 AND tenant_id = $3",
                pg::Params().add(core::now_rfc3339()).add(claimed_lead_id).add(tenant_id)));
  return {};
}

DbResult<void> mark_exported(pg::Pool& pool, std::string_view tenant_id,
                             const std::vector<std::string>& claimed_lead_ids) {
  if (claimed_lead_ids.empty()) return {};
  // The clock is read once for the whole batch. The ids are bound as a text literal that the
  // server casts to text[], so $3 stays a single value for any number of ids.
  TRY(pool.exec("UPDATE claimed_leads SET exported = true, exported_at = $1 WHERE tenant_id = $2 AND id = ANY($3::text[])",
                pg::Params().add(core::now_rfc3339()).add(tenant_id).add(batch_ops::text_array_literal(claimed_lead_ids))));
  return {};
}

// Opens the private row reader to other statements. Their select list must have the claim's id at
// position 0, with any further columns placed after the 23.
pg::PgResult<ClaimedLead> claimed_lead_from_row(const pg::Rows& rows, int row) { return claimed_from_row(rows, row); }

}  // namespace db::app_db::leads
