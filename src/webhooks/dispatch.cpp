#include "webhooks/dispatch.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/time.h"
#include "crypto/crypto.h"
#include "db/app_db/webhooks.h"
#include "records/webhooks.h"

namespace webhooks {
namespace {

template <class... Args>
void out_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

template <class... Args>
void err_line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<Args>(args)...));
}

// Runs a step whose failures are logged, never thrown.
template <class F>
void fenced(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    err_line("Webhook dispatch failed: {}", e.what());
  } catch (...) {
    err_line("Webhook dispatch failed: unexpected error");
  }
}

void record_status(db::pg::Pool& pool, const records::Webhook& w, std::string_view status) {
  if (auto r = db::app_db::webhooks::update_webhook_status(pool, w.id, status); !r)
    err_line("Failed to update webhook status: {}", r.error().text());
}

// The enabled webhooks that subscribe to the event, in the list's order.
std::vector<const records::Webhook*> subscribers(const std::vector<records::Webhook>& webhooks,
                                                 std::string_view name) {
  std::vector<const records::Webhook*> kept;
  for (const auto& w : webhooks) {
    if (!w.enabled) continue;
    for (const auto& e : w.events) {
      if (e == name) {
        kept.push_back(&w);
        break;
      }
    }
  }
  return kept;
}

kv::Result<std::vector<records::Webhook>> tenant_webhooks(const db::app_db::AppDatabase& db,
                                                          const std::string& tenant_id) {
  if (!db.pool) return kv::fail("no application database");
  auto webhooks = db::app_db::webhooks::get_webhooks(*db.pool, tenant_id);
  if (!webhooks) return kv::fail(webhooks.error().text());
  return std::move(*webhooks);
}

void dispatch(const WebhookDispatcher& client, const db::app_db::AppDatabase& db, keystore::Keystore& keys,
              const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
              const std::optional<std::string>& at) {
  auto webhooks = tenant_webhooks(db, tenant_id);
  if (!webhooks) {
    err_line("Failed to get webhooks: {}", webhooks.error().text);
    return;
  }
  auto key = keys.get_or_create_tenant_key(tenant_id);
  if (!key) {
    err_line("Failed to get encryption key: {}", key.error().text());
    return;
  }
  const std::string_view name = event_name(event);
  const std::string timestamp = at ? *at : core::now_rfc3339();

  auto kept = subscribers(*webhooks, name);
  if (kept.empty()) {
    out_line("No webhooks configured for event: {}", name);
    return;
  }
  out_line("Triggering {} webhook(s) for event: {}", kept.size(), name);

  for (const records::Webhook* w : kept) {
    codec::Json envelope = records::webhook_payload(name, timestamp, tenant_id, data);
    auto secret = crypto::decrypt_stored_value(w->secret, *key);
    if (!secret) {
      // Never sent unsigned: a receiver that checks signatures would only see a forgery.
      err_line("[webhook dispatch] Could not decrypt secret for webhook {} ({}): {}. Not sent; recorded as failed.",
               w->id, w->name, secret.error().text());
      record_status(*db.pool, *w, "failed");
      err_line("Webhook {} failed: {}", w->name, "the secret could not be decrypted on this device");
      continue;
    }
    auto sent = send_webhook(client, w->url, *secret, envelope);
    record_status(*db.pool, *w, sent ? "success" : "failed");
    if (sent)
      out_line("Webhook {} triggered successfully", w->name);
    else
      err_line("Webhook {} failed: {}", w->name, sent.error().text);
  }
}

}  // namespace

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
  fenced([&] { dispatch(client, db, keys, tenant_id, event, data, timestamp); });
}

void record_undelivered(const db::app_db::AppDatabase& db, const std::string& tenant_id, WebhookEvent event,
                        std::string_view reason) {
  fenced([&] {
    const std::string_view name = event_name(event);
    auto webhooks = tenant_webhooks(db, tenant_id);
    if (!webhooks) {
      err_line("[webhook dispatch] Event {} of tenant {} not sent: {}; the webhooks could not be read to record it: {}",
               name, tenant_id, reason, webhooks.error().text);
      return;
    }
    for (const records::Webhook* w : subscribers(*webhooks, name)) {
      err_line("[webhook dispatch] Event {} of tenant {} not sent to webhook {} ({}): {}. Recorded as failed.", name,
               tenant_id, w->id, w->name, reason);
      record_status(*db.pool, *w, "failed");
    }
  });
}

}  // namespace webhooks
