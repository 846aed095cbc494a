/*
 * Answers read-only queries on the lead catalogue for the shell. A handler takes the shared
 * AppState, decodes its arguments by name, runs a single query of db::leads_db and encodes the
 * result as JSON; TRY ends it at the first failure, so the query does not run after a bad
 * argument. The handlers share no state but AppState and can be called in any order. The two that
 * return whole lead rows clear the contact fields before encoding.
 */
#include "commands/leads.h"

#include "app/app_state.h"
#include "commands/common.h"
#include "db/leads_db/details.h"
#include "db/leads_db/leads.h"
#include "db/leads_db/options.h"
#include "records/encode.h"
#include "records/lead_filter.h"
#include "records/leads.h"

namespace commands {
namespace {

using codec::Json;
using records::LeadFilter;

kv::Result<Json> get_leads(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(in.arg<LeadFilter>("filter"));
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit"));
  auto offset = TRY(in.arg<std::optional<std::int32_t>>("offset"));
  auto sort_by = TRY(in.arg<std::optional<std::string>>("sortBy"));
  auto sort_order = TRY(in.arg<std::optional<std::string>>("sortOrder"));
  // Without limit and offset the request is {50, 0}; with offset 50 alone it is {50, 50}. The sort
  // strings are moved in, so they must not be read after this line.
  db::leads_db::PageRequest request{limit.value_or(50), offset.value_or(0), std::move(sort_by), std::move(sort_order)};
  auto page = TRY(db::leads_db::get_leads_page(state->leads_db, filter, request));
  // Clears the rows in place, so it has to come before the encoding; encoded first, the contact
  // fields would reach the caller.
  for (auto& lead : page.leads) records::clear_lead_contact_fields(lead);
  return records::encode(page);
}

// Takes no limit, offset or sort, unlike get_leads, so a caller cannot ask for a part of the ids.
kv::Result<Json> get_lead_ids_filtered(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(in.arg<LeadFilter>("filter"));
  auto ids = TRY(db::leads_db::get_filtered_lead_ids(state->leads_db, filter));
  return Json(ids);
}

kv::Result<Json> get_lead_details(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto lead_id = TRY(in.arg<std::int64_t>("leadId"));
  auto lead = TRY(db::leads_db::get_lead(*state->leads_db.pool, lead_id));
  // An id without a lead is answered with JSON null, not with an error, and the test must precede
  // the dereferences below.
  if (!lead) return Json(nullptr);
  records::clear_lead_contact_fields(*lead);
  return records::encode(*lead);
}

kv::Result<Json> get_lead_charges(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto lead_id = TRY(in.arg<std::int64_t>("leadId"));
  return records::encode_list(TRY(db::leads_db::fetch_lead_charges(state->leads_db, lead_id)));
}

kv::Result<Json> get_lead_events(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto lead_id = TRY(in.arg<std::int64_t>("leadId"));
  return records::encode_list(TRY(db::leads_db::fetch_lead_events(state->leads_db, lead_id)));
}

kv::Result<Json> get_docket_entries(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto lead_id = TRY(in.arg<std::int64_t>("leadId"));
  return records::encode_list(TRY(db::leads_db::fetch_docket_entries(state->leads_db, lead_id)));
}

kv::Result<Json> get_filter_options(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  return records::encode(TRY(db::leads_db::get_filter_options(state->leads_db)));
}

// Passes the caller's filter to the query, where get_filter_options sends none.
kv::Result<Json> get_contextual_filter_options(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto filter = TRY(in.arg<LeadFilter>("filter"));
  return records::encode(TRY(db::leads_db::get_contextual_filter_options(state->leads_db, filter)));
}

}  // namespace

// Each handler is registered under its own function name, and with guarded_read, as none of them
// writes.
void register_leads_commands(shell::Dispatcher& d) {
  d.add("get_leads", shell::Mode::Task, guarded_read(get_leads));
  d.add("get_lead_ids_filtered", shell::Mode::Task, guarded_read(get_lead_ids_filtered));
  d.add("get_lead_details", shell::Mode::Task, guarded_read(get_lead_details));
  d.add("get_lead_charges", shell::Mode::Task, guarded_read(get_lead_charges));
  d.add("get_lead_events", shell::Mode::Task, guarded_read(get_lead_events));
  d.add("get_docket_entries", shell::Mode::Task, guarded_read(get_docket_entries));
  d.add("get_filter_options", shell::Mode::Task, guarded_read(get_filter_options));
  d.add("get_contextual_filter_options", shell::Mode::Task, guarded_read(get_contextual_filter_options));
}

}  // namespace commands
