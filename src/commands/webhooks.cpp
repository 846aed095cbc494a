/*
 * Lets an administrator create, list, change, delete and test the webhooks of their tenant. Each
 * handler first resolves the app state and the administrator's session, so a refused caller gets
 * no further, and the tenant id given to the database comes from that session rather than from the
 * arguments. Secrets pass through the crypto helpers before they are stored and are decrypted
 * again for the list, while event lists are stored as JSON text. A failed TRY ends the handler
 * with that error, which is why the checks stand ahead of the writes.
 */
#include "commands/webhooks.h"

#include <span>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/crypto.h"
#include "db/app_db/webhooks.h"
#include "records/encode.h"
#include "records/webhooks.h"
#include "webhooks/dispatch.h"

namespace commands {
namespace {

using codec::Json;

constexpr std::string_view kAdminsOnly = "Only administrators can manage webhooks";
constexpr std::string_view kTestUrlRule = "Invalid URL format. Must start with http:// or https://";

// The signed-in administrator; every other role is refused before any argument is read.
kv::Result<guard::SessionUser> load_admin(const AppState& state) {
  return guard::load_session_admin(state.app_db, kAdminsOnly);
}


// The event list is stored as one JSON array text: events a and b become ["a","b"], and an empty
// list becomes [].
std::string events_text(const std::vector<std::string>& events) { return codec::dump(Json(events)); }

kv::Result<Json> create_webhook(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(load_admin(*state));
  auto request = TRY(in.arg<records::CreateWebhookRequest>("request"));
  TRY(webhooks::check_webhook_url(request.url));
  // The returned key is dropped; the call matters for its failure, which ends the command before a
  // row is written.
  TRY(tenant_key(*state, user.tenant_id));
  auto secret = TRY(crypto::secret_for_storage(request.secret, std::nullopt));

  records::Webhook w;
  w.id = core::random_uuid();
  w.name = request.name;
  w.url = request.url;
  // The answer carries the secret as the request gave it; only the separate `secret` made by
  // secret_for_storage goes to the database.
  w.secret = request.secret;
  w.enabled = true;
  w.events = request.events;
  w.created_at = core::now_rfc3339();
  // One time text serves both fields, so a new webhook shows equal times; a second clock call
  // could differ.
  w.updated_at = w.created_at;
  TRY(db::app_db::webhooks::create_webhook(*state->app_db.pool, w.id, user.tenant_id, w.name, w.url, secret, true,
                                           events_text(w.events), w.created_at));
  return records::encode(w);
}

kv::Result<Json> get_webhooks(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(load_admin(*state));
  auto list = TRY(db::app_db::webhooks::get_webhooks(*state->app_db.pool, user.tenant_id));
  // A key that cannot be had fails the whole command, even for an empty list, whereas a single
  // secret that does not decrypt costs only that secret.
  auto key = TRY(tenant_key(*state, user.tenant_id));
  for (auto& w : list) {
    auto plain = crypto::decrypt_stored_value(w.secret, key);
    if (plain) {
      w.secret = std::move(*plain);
      continue;
    }
    fmt::print(stderr,
               "[webhook] Could not decrypt secret for webhook {} ({}): {}. The secret was likely encrypted on a "
               "different device. Returning the webhook without its secret so it remains visible/editable.\n",
               w.id, w.name, plain.error().text());
    // Without this reset the answer would carry the stored text as if it were the usable secret.
    w.secret.reset();
  }
  return records::encode_list(list);
}

kv::Result<Json> update_webhook(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(load_admin(*state));
  auto request = TRY(in.arg<records::UpdateWebhookRequest>("request"));
  TRY(webhooks::check_webhook_url(request.url));
  TRY(tenant_key(*state, user.tenant_id));
  auto& pool = *state->app_db.pool;
  // Stays empty unless the request's secret already looks encrypted; only then is the stored one
  // read, under the same id and tenant, and handed to secret_for_storage with it.
  std::optional<std::string> current;
  if (request.secret && crypto::looks_encrypted(*request.secret))
    current = TRY(db::app_db::webhooks::get_webhook_secret(pool, request.id, user.tenant_id));
  auto secret = TRY(crypto::secret_for_storage(request.secret, current));
  auto changed = TRY(db::app_db::webhooks::update_webhook(pool, request.id, user.tenant_id, request.name, request.url,
                                                          secret, request.enabled, events_text(request.events),
                                                          core::now_rfc3339()));
  // An update that touched no row is answered with false, not with an error; delete_webhook
  // answers the same way.
  return Json(changed > 0);
}

kv::Result<Json> delete_webhook(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(load_admin(*state));
  auto id = TRY(in.arg<std::string>("webhookId"));
  auto deleted = TRY(db::app_db::webhooks::delete_webhook(*state->app_db.pool, id, user.tenant_id));
  return Json(deleted > 0);
}

// One signed test request to the URL of the form; nothing is read or recorded.
kv::Result<Json> test_webhook(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  TRY(load_admin(*state));
  // The argument must be readable as a string, but its value plays no part in the test.
  TRY(in.arg<std::string>("webhookId"));
  auto url = TRY(in.arg<std::string>("url"));
  auto secret = TRY(in.arg<std::optional<std::string>>("secret"));
  // The prefixes are compared byte for byte, so a scheme in capitals is refused.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return kv::fail(std::string(kTestUrlRule));
  const webhooks::WebhookDispatcher client;  // a client of its own, same limits as deliveries
  TRY(webhooks::send_webhook(client, url, secret, records::test_webhook_payload(core::now_rfc3339())));
  return Json(true);
}

}  // namespace

void register_webhook_commands(shell::Dispatcher& d) {
  d.add("create_webhook", shell::Mode::Task, guarded(create_webhook));
  d.add("get_webhooks", shell::Mode::Task, guarded_read(get_webhooks));
  d.add("update_webhook", shell::Mode::Task, guarded(update_webhook));
  d.add("delete_webhook", shell::Mode::Task, guarded(delete_webhook));
  // The test goes to the webhook lane instead of Mode::Task, being the one command here that sends
  // a request to a webhook URL.
  d.add("test_webhook", d.app().lane(kWebhookLaneName, kWebhookLane), guarded(test_webhook));
}

}  // namespace commands
