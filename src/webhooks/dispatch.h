// Webhook events and their signed POST: the event names, the single send the test delivery
// uses, the signature and the URL check. The queued delivery of the commands' events lives in
// deliveries.h. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "core/result.h"
#include "db/app_db/mod.h"
#include "keystore/keystore.h"
#include "records/webhooks.h"
#include "webhooks/dispatcher.h"

namespace webhooks {

enum class WebhookEvent { LeadClaimed, LeadExported, SavedSearchCreated, SavedSearchDeleted };

// "lead_claimed", "lead_exported", "saved_search_created", "saved_search_deleted".
std::string_view event_name(WebhookEvent event);

// Whether the webhook's events list `event` (an event name), enabled or not.
bool subscribes(const records::Webhook& w, std::string_view event);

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
