/*
 * Reads the records that belong to leads, and the names of judges, from Postgres and turns rows
 * into plain structs. Each fetch binds its ids as a parameter, runs one statement and reads
 * columns by position, so a SELECT list and the indexes that read it must change together. The
 * first column that cannot be read ends the call with its error, and no partial list is returned.
 * Charges share one SELECT and one row reader between the single-lead and many-lead fetches.
 */
#include "db/leads_db/details.h"

#include "db/leads_db/filter_sql.h"
#include "core/unicode.h"
#include "db/leads_db/row_read.h"

namespace db::leads_db {

namespace {

// The column order is what charge_from_row counts on. The LEFT JOIN keeps charges that have no
// statute; their code, description, rank and felony flag are then NULL.
constexpr std::string_view kChargeSelect =
    "SELECT lc.id, lc.lead_id, lc.sequence_number, s.full_code, lc.grade, s.description,\n"
    "       lc.offense_date, lc.disposition, lc.disposition_date, lc.is_lead_charge,\n"
    "       s.severity_rank, s.is_felony\n"
    "FROM lead_charges lc\n"
    "LEFT JOIN statutes s ON lc.statute_id = s.id\n";

// The ids must be present. Other NULLs either stay empty or get a default: "Unknown Charge" for
// the description and false for the two flags.
pg::PgResult<records::LeadCharge> charge_from_row(const pg::Rows& rows, int i) {
  records::LeadCharge c;
  c.id = TRY(rows.int32(i, 0));
  c.lead_id = TRY(rows.int32(i, 1));
  c.sequence_number = TRY(opt_int32(rows, i, 2));
  c.statute = TRY(rows.opt_text(i, 3));
  c.grade = TRY(rows.opt_text(i, 4));
  c.description = TRY(rows.opt_text(i, 5)).value_or("Unknown Charge");
  c.offense_date = TRY(rows.opt_text(i, 6));
  c.disposition = TRY(rows.opt_text(i, 7));
  c.disposition_date = TRY(rows.opt_text(i, 8));
  c.is_lead_charge = TRY(rows.opt_boolean(i, 9)).value_or(false);
  c.severity_rank = TRY(opt_int32(rows, i, 10));
  c.is_felony = TRY(rows.opt_boolean(i, 11)).value_or(false);
  return c;
}

}  // namespace

pg::PgResult<std::vector<records::LeadCharge>> fetch_lead_charges(const LeadsDatabase& db, std::int64_t lead_id) {
  auto rows = TRY(db.pool->exec(std::string(kChargeSelect) +
                                    "WHERE lc.lead_id = $1::bigint\n"
                                    "ORDER BY lc.sequence_number, lc.id",
                                pg::Params().add(lead_id)));
  std::vector<records::LeadCharge> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(TRY(charge_from_row(rows, i)));
  return out;
}

pg::PgResult<std::unordered_map<std::int64_t, std::vector<records::LeadCharge>>> fetch_charges_of_leads(
    const LeadsDatabase& db, const std::vector<std::int64_t>& lead_ids) {
  std::unordered_map<std::int64_t, std::vector<records::LeadCharge>> out;
  if (lead_ids.empty()) return out;
  auto rows = TRY(db.pool->exec(std::string(kChargeSelect) +
                                    "WHERE lc.lead_id = ANY($1::bigint[])\n"
                                    "ORDER BY lc.lead_id, lc.sequence_number, lc.id",
                                pg::Params().add(ids_to_pg_array_literal(lead_ids))));
  out.reserve(lead_ids.size());
  // Gives each listed id an entry up front, so a lead without charges maps to an empty list. A
  // repeated id changes nothing.
  for (auto id : lead_ids) out.try_emplace(id);
  for (int i = 0; i < rows.size(); ++i) {
    auto charge = TRY(charge_from_row(rows, i));
    // Rows arrive sorted within each lead, so appending keeps the order that fetch_lead_charges
    // gives.
    out[charge.lead_id].push_back(std::move(charge));
  }
  return out;
}

// Postgres puts NULLs first in a descending sort, which is why undated events lead the list. A
// NULL date or type is returned as "".
pg::PgResult<std::vector<records::CalendarEvent>> fetch_lead_events(const LeadsDatabase& db, std::int64_t lead_id) {
  auto rows = TRY(db.pool->exec(
      "SELECT id, lead_id, event_type, event_date, event_time, location, judge_name, status\n"
      "FROM calendar_events\n"
      "WHERE lead_id = $1::bigint\n"
      "ORDER BY event_date DESC",
      pg::Params().add(lead_id)));
  std::vector<records::CalendarEvent> out;
  for (int i = 0; i < rows.size(); ++i) {
    records::CalendarEvent e;
    e.id = TRY(rows.int32(i, 0));
    e.lead_id = TRY(rows.int32(i, 1));
    e.event_type = TRY(rows.opt_text(i, 2)).value_or("");
    e.event_date = TRY(rows.opt_text(i, 3)).value_or("");
    e.event_time = TRY(rows.opt_text(i, 4));
    e.location = TRY(rows.opt_text(i, 5));
    e.judge_name = TRY(rows.opt_text(i, 6));
    e.status = TRY(rows.opt_text(i, 7));
    out.push_back(std::move(e));
  }
  return out;
}

// Sorted like the events, with NULL dates first. Events or entries that share a date come in no
// fixed order.
pg::PgResult<std::vector<records::DocketEntry>> fetch_docket_entries(const LeadsDatabase& db, std::int64_t lead_id) {
  auto rows = TRY(db.pool->exec(
      "SELECT id, lead_id, filed_date, entry_text, filer, applies_to\n"
      "FROM docket_entries\n"
      "WHERE lead_id = $1::bigint\n"
      "ORDER BY filed_date DESC",
      pg::Params().add(lead_id)));
  std::vector<records::DocketEntry> out;
  for (int i = 0; i < rows.size(); ++i) {
    records::DocketEntry d;
    d.id = TRY(rows.int32(i, 0));
    d.lead_id = TRY(rows.int32(i, 1));
    d.filed_date = TRY(rows.opt_text(i, 2)).value_or("");
    d.entry_text = TRY(rows.opt_text(i, 3)).value_or("");
    d.filer = TRY(rows.opt_text(i, 4));
    d.applies_to = TRY(rows.opt_text(i, 5));
    out.push_back(std::move(d));
  }
  return out;
}

// A space is held back until more text follows, which drops white space at both ends: "  a \t b "
// becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = core::decode_utf8_at(text, pos);
    if (ch.valid && core::is_unicode_space(ch.code)) {
      // Stays false while nothing has been written, so leading white space leaves no space.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Bytes that are not valid UTF-8 are never taken as white space and are copied unchanged.
      out.append(text.substr(pos, ch.size));
    }
    pos += ch.size;
  }
  return out;
}

pg::PgResult<std::unordered_map<std::int64_t, std::string>> get_judge_full_names(const LeadsDatabase& db,
                                                                                  const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::string> names;
  if (ids.empty()) return names;
  // Absent parts become '' but their separators remain: given name A and surname B alone yield " A
  // B", which collapse_white_space turns into "A B". The surname has no COALESCE, so a NULL there
  // makes the whole name NULL.
  std::string sql =
      "SELECT id,\n"
      "COALESCE(honorific_prefix, '') || ' ' ||\n"
      "COALESCE(given_name, first_initial, '') || ' ' ||\n"
      "COALESCE(middle_name, middle_initials, '') || ' ' ||\n"
      "surname ||\n"
      "COALESCE(' ' || generational_suffix, '') as full_name\n"
      "FROM judges\n"
      "WHERE id = ANY($1::bigint[])";
  pg::Params params;
  params.add(ids_to_pg_array_literal(ids));
  auto rows = TRY(db.pool->exec(sql, params));
  for (int i = 0; i < rows.size(); ++i) {
    std::int64_t id = TRY(rows.int32(i, 0));
    names.insert_or_assign(id, collapse_white_space(TRY(rows.opt_text(i, 1)).value_or("")));
  }
  return names;
}

}  // namespace db::leads_db
