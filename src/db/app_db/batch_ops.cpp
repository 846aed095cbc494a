/*
 * Reads and marks many claimed leads with one statement per call. The ids travel as a single array
 * literal built by text_array_literal and cast to text[] in the SQL, so the statement text stays
 * the same for any number of ids.
 */
#include "db/app_db/batch_ops.h"

#include "db/app_db/leads.h"

namespace db::app_db::batch_ops {

// Quoting each element keeps commas, braces, empty texts and the word NULL as plain content. The
// texts a"b and c\d give {"a\"b","c\\d"}; no texts give {}.
std::string text_array_literal(const std::vector<std::string>& texts) {
  std::string out = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

DbResult<std::vector<records::ClaimedLead>> get_claimed_leads_by_ids(pg::Pool& pool, std::string_view tenant_id,
                                                                     const std::vector<std::string>& claimed_lead_ids) {
  if (claimed_lead_ids.empty()) return std::vector<records::ClaimedLead>{};
  auto rows = TRY(pool.exec(
      "SELECT id, tenant_id, user_id, lead_id::bigint, docket_number, claimed_at, notes,\n"
      "                    enriched, enriched_at, exported, exported_at, validated, validated_at,\n"
      "                    mailed, mailed_at, emailed, emailed_at, texted, texted_at,\n"
      "                    responded, responded_at, hired, hired_at\n"
      "             FROM claimed_leads\n"
      "             WHERE tenant_id = $1 AND id = ANY($2::text[])",
      pg::Params().add(tenant_id).add(text_array_literal(claimed_lead_ids))));
  std::vector<records::ClaimedLead> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  // A row that cannot be read fails the whole call; it is not left out of the result.
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(leads::claimed_lead_from_row(rows, r)));
  return out;
}

DbResult<void> mark_enriched_batch(pg::Pool& pool, std::string_view tenant_id,
                                   const std::vector<std::string>& claimed_lead_ids, std::string_view at) {
  if (claimed_lead_ids.empty()) return {};
  // Claims that are already marked get the new time as well, since the condition does not look at
  // the flag. Ids outside the tenant are passed over without an error.
  TRY(pool.exec(
      "UPDATE claimed_leads SET enriched = true, enriched_at = $1\n"
      "             WHERE tenant_id = $2 AND id = ANY($3::text[])",
      pg::Params().add(at).add(tenant_id).add(text_array_literal(claimed_lead_ids))));
  return {};
}

// Works like mark_enriched_batch on its own pair of columns, so the two marks can be set in either
// order.
DbResult<void> mark_validated_batch(pg::Pool& pool, std::string_view tenant_id,
                                    const std::vector<std::string>& claimed_lead_ids, std::string_view at) {
  if (claimed_lead_ids.empty()) return {};
  TRY(pool.exec(
      "UPDATE claimed_leads SET validated = true, validated_at = $1\n"
      "             WHERE tenant_id = $2 AND id = ANY($3::text[])",
      pg::Params().add(at).add(tenant_id).add(text_array_literal(claimed_lead_ids))));
  return {};
}

}  // namespace db::app_db::batch_ops
