/*
 * Manages a tenant's claims on leads across two databases: claims, notes and usage are in the
 * application database, the leads themselves in the catalogue. No statement here spans both, so
 * lead ids carry the link: a page of claims is read first and its leads fetched by id, and filing
 * date bounds become a list of lead ids before the claims are queried. Claiming goes the other
 * way, from catalogue to claims, and then announces the result to webhooks through a ProducerStep.
 * Claim queries and writes take the tenant id of the session user.
 */
#include "commands/claimed_leads.h"

#include <algorithm>
#include <unordered_map>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "db/app_db/leads.h"
#include "db/app_db/notes.h"
#include "db/app_db/usage.h"
#include "db/leads_db/details.h"
#include "db/leads_db/leads.h"
#include "records/claimed.h"
#include "records/encode.h"
#include "records/webhooks.h"
#include "webhooks/dispatch.h"

namespace commands {
namespace {

using codec::Json;
using db::app_db::DbResult;
using db::app_db::leads::ClaimedLeadFilter;
namespace app_leads = db::app_db::leads;

constexpr std::string_view kClaimedLeadNotFound = "Claimed lead not found";

// A write that changed no row of the tenant named no claim of it.
kv::Result<Json> null_unless_missing(std::int64_t changed) {
  // Another tenant's claim also counts as zero rows, so the caller cannot tell it from an id that
  // does not exist.
  if (changed == 0) return kv::fail(std::string(kClaimedLeadNotFound));
  return Json(nullptr);
}

// The filter arguments shared by the list, the id list and the count.
struct FilterArgs {
  ClaimedLeadFilter filter;
  // The filing bounds stay outside the filter because filing dates are looked up in the catalogue;
  // resolve_filing_bounds translates them into filter.lead_ids.
  std::optional<std::string> filing_from;
  std::optional<std::string> filing_to;
};

// TRY returns at the first argument that fails, so the reading order decides which error is
// reported. If both filingFrom and search are malformed, get_claimed_leads names filingFrom, while
// the count names search.
kv::Result<FilterArgs> filter_args(shell::Invocation& in, bool filing_before_search) {
  FilterArgs a;
  a.filter.enriched = TRY(in.arg<std::optional<bool>>("enriched"));
  a.filter.claimed_from = TRY(in.arg<std::optional<std::string>>("claimedFrom"));
  a.filter.claimed_to = TRY(in.arg<std::optional<std::string>>("claimedTo"));
  // get_claimed_leads reads the filing bounds before "search"; the id list and count after.
  if (filing_before_search) {
    a.filing_from = TRY(in.arg<std::optional<std::string>>("filingFrom"));
    a.filing_to = TRY(in.arg<std::optional<std::string>>("filingTo"));
  }
  a.filter.search = TRY(in.arg<std::optional<std::string>>("search"));
  a.filter.exported = TRY(in.arg<std::optional<bool>>("exported"));
  a.filter.validated = TRY(in.arg<std::optional<bool>>("validated"));
  if (!filing_before_search) {
    a.filing_from = TRY(in.arg<std::optional<std::string>>("filingFrom"));
    a.filing_to = TRY(in.arg<std::optional<std::string>>("filingTo"));
  }
  return a;
}

// With a filing bound: the tenant's claimed catalogue ids whose case was filed in range become
// the filter's lead-id restriction (empty when none is). Without one the filter is unchanged.
// One uncapped catalogue statement answers for all of the tenant's claims.
kv::Result<void> resolve_filing_bounds(const AppState& state, const std::string& tenant_id, FilterArgs& a) {
  if (!a.filing_from && !a.filing_to) return {};
  auto claimed = TRY(app_leads::get_claimed_lead_ids(*state.app_db.pool, tenant_id));
  // With claims on leads 3, 7 and 9 of which only 7 was filed in range, the restriction becomes
  // {7}.
  a.filter.lead_ids = TRY(db::leads_db::get_filed_lead_ids(state.leads_db, claimed, a.filing_from, a.filing_to));
  return {};
}

kv::Result<Json> claim_leads(shell::Invocation& in) {
  // The event is owed before any other work, so a process that is stopping refuses the command at
  // once. On an early return the destructor of the step drops the debt.
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::LeadClaimed));
  auto state = TRY(in.state<AppState>());
  auto lead_ids = TRY(in.arg<std::vector<std::int64_t>>("leadIds"));
  auto user = TRY(guard::load_session_user(state->app_db));
  // Binds the owed event to its tenant; announce later addresses the subscribers of this tenant,
  // so this must come first.
  step.of(user.tenant_id);
  if (lead_ids.empty()) return Json::array();

  // Ids the catalogue does not return drop out here, and the docket numbers stored with the claims
  // come from the catalogue, not from the caller.
  auto leads = TRY(db::leads_db::get_leads_by_ids(*state->leads_db.pool, lead_ids));
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  std::vector<std::string> docket_numbers;
  for (const auto& lead : leads) {
    pairs.emplace_back(lead.id, lead.docket_number);
    docket_numbers.push_back(lead.docket_number);
  }
  if (pairs.empty()) return Json::array();

  // The claims and their usage event commit together or not at all.
  auto& pool = *state->app_db.pool;
  DbResult<db::pg::Transaction> begun = pool.begin();
  auto tx = TRY(std::move(begun));
  auto created = TRY(app_leads::insert_claimed_leads(tx, user.tenant_id, user.user_id, pairs));
  // Nothing new was claimed: the command returns without a commit, a usage event or an
  // announcement.
  if (created.empty()) return Json::array();
  // Usage counts the claims created, not the ids requested: ten ids that yield seven claims record
  // 7.
  TRY(db::app_db::usage::record_usage(tx, user.tenant_id, user.user_id, "lead_claim",
                                      static_cast<std::int32_t>(created.size())));
  // Last point at which a stopping process can refuse; it must precede the commit, since a refusal
  // here leaves the transaction uncommitted.
  TRY(step.writes());
  using Claims = std::vector<records::ClaimedLead>;
  // Returns a copy of the claims, because created must stay intact for the check below.
  auto commit = [&]() -> DbResult<Claims> {
    DbResult<void> committed = tx.commit();
    TRY(std::move(committed));
    return created;
  };
  // One transaction: its first claim stands exactly when all of them do.
  auto made = [&]() -> DbResult<std::optional<Claims>> {
    if (!TRY(app_leads::get_claimed_lead(pool, created.front().id, user.tenant_id))) return std::nullopt;
    return created;
  };
  created = TRY(step.settle<Claims>(in.app(), *state, commit, made));

  // The three figures can differ: with five ids asked for, four found and three newly claimed, the
  // event carries five ids, four docket numbers and a count of 3.
  records::LeadClaimedData data{std::move(lead_ids), std::move(docket_numbers), created.size(), user.user_id};
  // Comes after settle has succeeded, so claims that failed to commit are not announced.
  step.announce(in.app(), *state, records::encode(data));
  return records::encode_list(created);
}

kv::Result<Json> get_claimed_leads(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto limit = TRY(in.arg<std::optional<std::int32_t>>("limit"));
  auto offset = TRY(in.arg<std::optional<std::int32_t>>("offset"));
  auto args = TRY(filter_args(in, true));
  auto user = TRY(guard::load_session_user(state->app_db));
  // Must run before the query, which sees the filing bounds only as the lead ids set here.
  TRY(resolve_filing_bounds(*state, user.tenant_id, args));
  auto page = TRY(app_leads::get_claimed_leads(*state->app_db.pool, user.tenant_id, args.filter, limit, offset));
  // An empty page needs no catalogue query.
  if (page.empty()) return Json::array();

  std::vector<std::int64_t> ids;
  ids.reserve(page.size());
  for (const auto& c : page) ids.push_back(c.lead_id);
  auto leads = TRY(db::leads_db::get_leads_by_ids(*state->leads_db.pool, ids));
  // Keyed by lead id so that claims can be matched with their leads whatever order the catalogue
  // returns them in.
  std::unordered_map<std::int64_t, records::Lead> by_id;
  by_id.reserve(leads.size());
  for (auto& lead : leads) by_id.emplace(lead.id, std::move(lead));
  return records::encode_list(records::with_leads(std::move(page), by_id));
}

kv::Result<Json> get_claimed_lead_details(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_id = TRY(in.arg<std::string>("claimedLeadId"));
  auto user = TRY(guard::load_session_user(state->app_db));
  auto claimed = TRY(app_leads::get_claimed_lead(*state->app_db.pool, claimed_lead_id, user.tenant_id));
  if (!claimed) return kv::fail(std::string(kClaimedLeadNotFound));
  // The claim is moved into the details, so the steps below read it from there and no longer from
  // claimed.
  records::ClaimedLeadDetails details{std::move(*claimed), {}, {}, {}};
  details.lead = TRY(db::leads_db::get_lead(*state->leads_db.pool, details.claimed.lead_id));
  // Contact fields of the defendant are removed before encoding unless the claim is enriched. The
  // lead may be absent from the catalogue; charges and events are still fetched by the claim's
  // lead id.
  if (details.lead && !details.claimed.enriched) records::clear_defendant_contact_fields(*details.lead);
  details.charges = TRY(db::leads_db::fetch_lead_charges(state->leads_db, details.claimed.lead_id));
  details.events = TRY(db::leads_db::fetch_lead_events(state->leads_db, details.claimed.lead_id));
  return records::encode(details);
}

kv::Result<Json> get_claimed_lead_ids(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_user(state->app_db));
  return Json(TRY(app_leads::get_claimed_lead_ids(*state->app_db.pool, user.tenant_id)));
}

kv::Result<Json> get_claimed_lead_ids_filtered(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto args = TRY(filter_args(in, false));
  auto user = TRY(guard::load_session_user(state->app_db));
  TRY(resolve_filing_bounds(*state, user.tenant_id, args));
  return Json(TRY(app_leads::get_claimed_lead_ids_filtered(*state->app_db.pool, user.tenant_id, args.filter)));
}

kv::Result<Json> get_claimed_leads_count(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto args = TRY(filter_args(in, false));
  auto user = TRY(guard::load_session_user(state->app_db));
  TRY(resolve_filing_bounds(*state, user.tenant_id, args));
  return Json(TRY(app_leads::get_claimed_leads_count(*state->app_db.pool, user.tenant_id, args.filter)));
}

using FlagSetter = DbResult<std::int64_t> (*)(db::pg::Pool&, std::string_view, std::string_view, bool);

// One flag of the tenant's claim switched on (stamped now) or off (time cleared); null, or
// "Claimed lead not found" when the tenant has no claim with that id.
template <FlagSetter set>
kv::Result<Json> set_flag(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_id = TRY(in.arg<std::string>("claimedLeadId"));
  // The value is required, unlike the optional filter flags: the caller states the wanted end
  // position, so repeating a call does not toggle the flag back.
  auto value = TRY(in.arg<bool>("value"));
  auto user = TRY(guard::load_session_user(state->app_db));
  return null_unless_missing(TRY(set(*state->app_db.pool, claimed_lead_id, user.tenant_id, value)));
}

kv::Result<Json> update_claimed_lead_notes(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto claimed_lead_id = TRY(in.arg<std::string>("claimedLeadId"));
  auto notes = TRY(in.arg<std::optional<std::string>>("notes"));
  auto user = TRY(guard::load_session_user(state->app_db));
  // Omitted notes reach the update as an empty optional, distinct from an empty string.
  return null_unless_missing(
      TRY(db::app_db::notes::update_notes(*state->app_db.pool, claimed_lead_id, user.tenant_id, notes)));
}

}  // namespace

void register_claimed_leads_commands(shell::Dispatcher& d) {
  namespace notes = db::app_db::notes;
  // Commands that write use guarded: a changed session can refuse them only before their first
  // write, so a write already made is not reported as refused.
  d.add("claim_leads", shell::Mode::Task, guarded(claim_leads));
  d.add("get_claimed_leads", shell::Mode::Task, guarded_read(get_claimed_leads));
  d.add("get_claimed_lead_details", shell::Mode::Task, guarded_read(get_claimed_lead_details));
  d.add("get_claimed_lead_ids", shell::Mode::Task, guarded_read(get_claimed_lead_ids));
  d.add("get_claimed_lead_ids_filtered", shell::Mode::Task, guarded_read(get_claimed_lead_ids_filtered));
  d.add("get_claimed_leads_count", shell::Mode::Task, guarded_read(get_claimed_leads_count));
  // Each flag command is the same handler instantiated with another setter, so a new flag needs
  // only a setter of the FlagSetter signature and a line here.
  d.add("set_claimed_lead_mailed", shell::Mode::Task, guarded(set_flag<notes::set_mailed>));
  d.add("set_claimed_lead_emailed", shell::Mode::Task, guarded(set_flag<notes::set_emailed>));
  d.add("set_claimed_lead_texted", shell::Mode::Task, guarded(set_flag<notes::set_texted>));
  d.add("set_claimed_lead_responded", shell::Mode::Task, guarded(set_flag<notes::set_responded>));
  d.add("set_claimed_lead_hired", shell::Mode::Task, guarded(set_flag<notes::set_hired>));
  d.add("update_claimed_lead_notes", shell::Mode::Task, guarded(update_claimed_lead_notes));
}

}  // namespace commands
