/*
 * Turns event values into the names that webhooks list, and looks for such a name in a webhook's
 * list by exact, case-sensitive match.
 */
#include "webhooks/dispatch.h"

#include <algorithm>

namespace webhooks {

std::string_view event_name(WebhookEvent event) {
  switch (event) {
    case WebhookEvent::LeadClaimed: return "lead_claimed";
    case WebhookEvent::LeadExported: return "lead_exported";
    case WebhookEvent::SavedSearchCreated: return "saved_search_created";
    case WebhookEvent::SavedSearchDeleted: return "saved_search_deleted";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

bool subscribes(const records::Webhook& w, std::string_view event) {
  return std::find(w.events.begin(), w.events.end(), event) != w.events.end();
}

}  // namespace webhooks
