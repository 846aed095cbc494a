/*
 * Records the outreach and outcome of a claimed lead, and its note, as single UPDATE statements on
 * claimed_leads. The five flag setters differ only in the pair of columns their SQL names and
 * share one helper that picks the time and binds the values; the note has a statement of its own.
 * Nothing is read first, so the row count is the caller's only sign that the claim was found.
 */
#include "db/app_db/notes.h"

#include "core/time.h"

namespace db::app_db::notes {
namespace {

// `statement` sets the flag ($1) and its time ($2) WHERE id = $3 AND tenant_id = $4.
DbResult<std::int64_t> set_flag(pg::Pool& pool, std::string_view statement, std::string_view claimed_lead_id,
                                std::string_view tenant_id, bool value) {
  std::optional<std::string> at;
  // Stays empty for false, so clearing a flag also drops its old time. Setting a flag that is
  // already true writes a new time over the earlier one.
  if (value) at = core::now_rfc3339();
  auto rows = TRY(pool.exec(statement, pg::Params().add(value).add(at).add(claimed_lead_id).add(tenant_id)));
  // PostgreSQL counts a matched row even if its values do not change, so repeating a call still
  // gives 1. As id is the primary key, the count is 0 or 1.
  return rows.affected();
}

}  // namespace

DbResult<std::int64_t> set_mailed(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                  bool value) {
  return set_flag(pool, "UPDATE claimed_leads SET mailed = $1, mailed_at = $2 WHERE id = $3 AND tenant_id = $4",
                  claimed_lead_id, tenant_id, value);
}

DbResult<std::int64_t> set_emailed(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                   bool value) {
  return set_flag(pool, "UPDATE claimed_leads SET emailed = $1, emailed_at = $2 WHERE id = $3 AND tenant_id = $4",
                  claimed_lead_id, tenant_id, value);
}

DbResult<std::int64_t> set_texted(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                  bool value) {
  return set_flag(pool, "UPDATE claimed_leads SET texted = $1, texted_at = $2 WHERE id = $3 AND tenant_id = $4",
                  claimed_lead_id, tenant_id, value);
}

DbResult<std::int64_t> set_responded(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                     bool value) {
  return set_flag(pool,
                  "UPDATE claimed_leads SET responded = $1, responded_at = $2 WHERE id = $3 AND tenant_id = $4",
                  claimed_lead_id, tenant_id, value);
}

DbResult<std::int64_t> set_hired(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                 bool value) {
  return set_flag(pool, "UPDATE claimed_leads SET hired = $1, hired_at = $2 WHERE id = $3 AND tenant_id = $4",
                  claimed_lead_id, tenant_id, value);
}

DbResult<std::int64_t> update_notes(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                    const std::optional<std::string>& notes) {
  // Has no time to write, so the id and tenant are $2 and $3 here, not $3 and $4 as in set_flag.
  auto rows = TRY(pool.exec("UPDATE claimed_leads SET notes = $1 WHERE id = $2 AND tenant_id = $3",
                            pg::Params().add(notes).add(claimed_lead_id).add(tenant_id)));
  return rows.affected();
}

}  // namespace db::app_db::notes
