#include "webhooks/dispatch.h"

#include <memory>

#include "core/time.h"
#include "webhooks/deliveries.h"

namespace webhooks {

std::string_view event_name(WebhookEvent event) {
  switch (event) {
    case WebhookEvent::LeadClaimed: return "lead_claimed";
    case WebhookEvent::LeadExported: return "lead_exported";
    case WebhookEvent::SavedSearchCreated: return "saved_search_created";
    case WebhookEvent::SavedSearchDeleted: return "saved_search_deleted";
  }
  return "unknown";
}

void trigger_webhooks(const WebhookDispatcher& client, const db::app_db::AppDatabase& db, keystore::Keystore& keys,
                      const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
                      const std::optional<std::string>& timestamp) {
  // One slot: the subscribers' deliveries go one after another in the order queued.
  Deliveries home(db, std::shared_ptr<keystore::Keystore>(std::shared_ptr<keystore::Keystore>{}, &keys), client,
                  {.connections = 1, .db_threads = 1});
  home.announce(tenant_id, event, data, timestamp ? *timestamp : core::now_rfc3339());
  home.idle_by(std::chrono::steady_clock::now() + std::chrono::hours(1));
}

}  // namespace webhooks
