/*
 * Creates, lists and deletes saved lead searches, which are kept per tenant: the session user's
 * tenant id goes into the stored row and into each lookup and deletion. Creating and deleting take
 * a ProducerStep through one order: owe before anything else, of once the tenant is known, writes
 * just ahead of the change, settle to run it with a lookup beside it, and announce last. A TRY
 * that fails on the way ends the command before announce.
 */
#include "commands/saved_searches.h"

#include <algorithm>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "db/app_db/searches.h"
#include "records/claimed.h"
#include "records/encode.h"
#include "records/lead_filter.h"
#include "records/webhooks.h"
#include "webhooks/dispatch.h"

namespace commands {
namespace {

using codec::Json;
namespace searches = db::app_db::searches;

kv::Result<Json> create_saved_search(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::SavedSearchCreated));
  auto state = TRY(in.state<AppState>());
  auto name = TRY(in.arg<std::string>("name"));
  auto description = TRY(in.arg<std::optional<std::string>>("description"));
  auto filters = TRY(in.arg<records::LeadFilter>("filters"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  auto& pool = *state->app_db.pool;
  auto search = searches::new_saved_search(user.tenant_id, user.user_id, name, description,
                                           codec::dump(records::encode(filters)));
  TRY(step.writes());
  // The row is built before the insert, so the lookup can ask for that very id and tell whether it
  // was stored.
  auto saved = TRY(step.settle<records::SavedSearch>(
      in.app(), *state, [&] { return searches::insert_saved_search(pool, search); },
      [&] { return searches::find_saved_search(pool, search.id, user.tenant_id); }));
  step.announce(in.app(), *state, records::encode(records::SavedSearchData{saved.id, saved.name, user.user_id}));
  return records::encode(saved);
}

kv::Result<Json> get_saved_searches(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_user(state->app_db));
  return records::encode_list(TRY(searches::get_saved_searches(*state->app_db.pool, user.tenant_id)));
}

kv::Result<Json> delete_saved_search(shell::Invocation& in) {
  auto step = TRY(ProducerStep::owe(webhooks::WebhookEvent::SavedSearchDeleted));
  auto state = TRY(in.state<AppState>());
  auto search_id = TRY(in.arg<std::string>("searchId"));
  auto user = TRY(guard::load_session_user(state->app_db));
  step.of(user.tenant_id);
  auto& pool = *state->app_db.pool;
  // The event carries the name the list held just before the deletion.
  auto list = TRY(searches::get_saved_searches(pool, user.tenant_id));
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == search_id; });
  const bool listed = it != list.end();
  // An id that is not in the tenant's list leaves listed false and the name empty.
  std::string name = listed ? it->name : std::string();
  TRY(step.writes());
  // Gone since the list was read: deleted (by this command, as far as it can tell).
  auto gone = [&]() -> db::app_db::DbResult<std::optional<bool>> {
    // A row still there gives nullopt, meaning not deleted. With the row gone the answer is
    // listed: true for a search seen in the list above, false for an id the list did not hold.
    if (TRY(searches::find_saved_search(pool, search_id, user.tenant_id))) return std::nullopt;
    return listed;
  };
  auto deleted = [&] { return searches::delete_saved_search(pool, search_id, user.tenant_id); };
  // A false result returns here, so the event goes out only for a deletion settled as true.
  if (!TRY(step.settle<bool>(in.app(), *state, deleted, gone)))
    return Json(false);
  step.announce(in.app(), *state, records::encode(records::SavedSearchData{search_id, name, user.user_id}));
  return Json(true);
}

}  // namespace

void register_saved_searches_commands(shell::Dispatcher& d) {
  d.add("create_saved_search", shell::Mode::Task, guarded(create_saved_search));
  d.add("get_saved_searches", shell::Mode::Task, guarded_read(get_saved_searches));
  d.add("delete_saved_search", shell::Mode::Task, guarded(delete_saved_search));
}

}  // namespace commands
