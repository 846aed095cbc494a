// The one dispatch of webhook events: every enabled webhook of the tenant that subscribes to
// the event gets one signed POST, one after another; outcomes are logged and recorded on the
// webhook's row, never returned. Blocking; call it from a task thread after the producer's
// own writes have committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// envelope's (the time the event happened), now when absent.
void trigger_webhooks(const WebhookDispatcher& client, const db::app_db::AppDatabase& db,
                      keystore::Keystore& keys, const std::string& tenant_id, WebhookEvent event,
                      const codec::Json& data, const std::optional<std::string>& timestamp = std::nullopt);

// An event that will not be sent: records a failed delivery on every enabled webhook of the
// tenant that subscribes to it and logs the tenant, each webhook and `reason` (never a secret).
void record_undelivered(const db::app_db::AppDatabase& db, const std::string& tenant_id, WebhookEvent event,
                        std::string_view reason);

// One delivery of an envelope (or any JSON body) to `url`; the error is the failure text
// ("Request failed: ...", "HTTP 500 Internal Server Error: body").
kv::Result<void> send_webhook(const WebhookDispatcher& client, const std::string& url,
                              const std::optional<std::string>& secret, const codec::Json& body);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string sign_webhook_payload(std::string_view body, std::string_view secret);

// A URL that deliveries may use: "http://" or "https://" (exact letters) and a host. The error
// is the text the webhook commands answer.
kv::Result<void> check_webhook_url(std::string_view url);

}  // namespace webhooks
