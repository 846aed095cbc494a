// The one dispatch of webhook events: every enabled webhook of the tenant that subscribes to
// the event gets one signed POST; outcomes are logged and recorded on the webhook's row, never
// returned. Blocking; call it from a task thread after the producer's own writes have committed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "core/result.h"
#include "db/app_db/mod.h"
#include "keystore/keystore.h"
#include "webhooks/dispatcher.h"

namespace webhooks {

enum class WebhookEvent { LeadClaimed, LeadExported, SavedSearchCreated, SavedSearchDeleted };

// "lead_claimed", "lead_exported", "saved_search_created", "saved_search_deleted".
std::string_view event_name(WebhookEvent event);

// `data` is the event's data record as written by its `records::encode`; `timestamp` is the
// envelope's (the time the event happened), now when absent. Delivers to each webhook in turn.
void trigger_webhooks(const WebhookDispatcher& client, const db::app_db::AppDatabase& db,
                      keystore::Keystore& keys, const std::string& tenant_id, WebhookEvent event,
                      const codec::Json& data, const std::optional<std::string>& timestamp = std::nullopt);

// One event for one webhook, with all it needs read when the event happened.
struct Delivery {
  std::string tenant_id;
  std::string event;  // its name
  std::string webhook_id;
  std::string webhook_name;
  std::string url;
  std::optional<std::string> secret;  // in plain text
  std::optional<std::string> unsendable;  // why it cannot be sent (never unsigned), or nothing
  std::shared_ptr<const std::string> body;  // the envelope's bytes, shared by the event's deliveries
};

// The event's deliveries to every enabled webhook of the tenant that subscribes to it, with
// the envelope time `timestamp`; logs "Triggering {n} webhook(s) for event: {name}" or "No
// webhooks configured for event: {name}". The error is logged already.
kv::Result<std::vector<Delivery>> plan_deliveries(const db::app_db::AppDatabase& db, keystore::Keystore& keys,
                                                  const std::string& tenant_id, WebhookEvent event,
                                                  const codec::Json& data, const std::string& timestamp);

// One attempt: the signed POST (or, when unsendable, none), its outcome recorded on the
// webhook's row and logged.
void deliver(const WebhookDispatcher& client, const db::app_db::AppDatabase& db, const Delivery& d);

// A delivery that will not be made: records a failed delivery on its webhook and logs the
// event, tenant, webhook and `reason` (never a secret), with "Recorded as failed." only once
// the database took the record, "NOT recorded" when it did not.
void record_not_sent(const db::app_db::AppDatabase& db, const Delivery& d, std::string_view reason);
// Its two steps: the record on the webhook's row (an error when the database did not take
// it, or the webhook is gone), and the line that tells its outcome.
kv::Result<void> record_failed(const db::app_db::AppDatabase& db, const std::string& webhook_id);
void log_not_sent(const Delivery& d, std::string_view reason, const kv::Result<void>& recorded);
// The line for a delivery whose record was not written in time.
void log_not_recorded(const Delivery& d, std::string_view reason, std::string_view why);
// The line for a delivery dropped before it was queued; its failure is recorded in its place.
void log_dropped(const Delivery& d, std::string_view reason);

// One delivery of an envelope (or any JSON body) to `url`; the error is the failure text
// ("Request failed: ...", "HTTP 500 Internal Server Error: body").
kv::Result<void> send_webhook(const WebhookDispatcher& client, const std::string& url,
                              const std::optional<std::string>& secret, const codec::Json& body);

// The same with the body's bytes as they are sent and signed.
kv::Result<void> send_webhook_body(const WebhookDispatcher& client, const std::string& url,
                                   const std::optional<std::string>& secret, const std::string& body);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string sign_webhook_payload(std::string_view body, std::string_view secret);

// A URL that deliveries may use: "http://" or "https://" (exact letters) and a host. The error
// is the text the webhook commands answer.
kv::Result<void> check_webhook_url(std::string_view url);

}  // namespace webhooks
