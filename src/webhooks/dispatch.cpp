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
void logging_failures(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    err_line("Webhook dispatch failed: {}", e.what());
  } catch (...) {
    err_line("Webhook dispatch failed: unexpected error");
  }
}

// Writes the outcome on the webhook's row; nothing when the database did not take it.
kv::Result<void> write_status(const db::app_db::AppDatabase& db, const std::string& webhook_id,
                              std::string_view status) {
  if (!db.pool) return kv::fail("no application database");
  auto changed = db::app_db::webhooks::update_webhook_status(*db.pool, webhook_id, status);
  if (!changed) return kv::fail(changed.error().text());
  if (*changed == 0) return kv::fail("the webhook no longer exists");
  return {};
}

void record_status(const db::app_db::AppDatabase& db, const Delivery& d, std::string_view status) {
  if (auto r = write_status(db, d.webhook_id, status); !r) err_line("Failed to update webhook status: {}", r.error().text);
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

std::string not_sent(const Delivery& d, std::string_view reason) {
  return fmt::format("[webhook dispatch] Event {} of tenant {} not sent to webhook {} ({}): {}", d.event, d.tenant_id,
                     d.webhook_id, d.webhook_name, reason);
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

kv::Result<std::vector<Delivery>> plan_deliveries(const db::app_db::AppDatabase& db, keystore::Keystore& keys,
                                                  const std::string& tenant_id, WebhookEvent event,
                                                  const codec::Json& data, const std::string& timestamp) {
  auto failed = [](std::string text) -> kv::Result<std::vector<Delivery>> {
    err_line("{}", text);
    return kv::fail(std::move(text));
  };
  if (!db.pool) return failed("Failed to get webhooks: no application database");
  auto webhooks = db::app_db::webhooks::get_webhooks(*db.pool, tenant_id);
  if (!webhooks) return failed("Failed to get webhooks: " + webhooks.error().text());
  auto key = keys.get_or_create_tenant_key(tenant_id);
  if (!key) return failed("Failed to get encryption key: " + key.error().text());
  const std::string name(event_name(event));

  auto kept = subscribers(*webhooks, name);
  if (kept.empty()) {
    out_line("No webhooks configured for event: {}", name);
    return std::vector<Delivery>{};
  }
  out_line("Triggering {} webhook(s) for event: {}", kept.size(), name);
  auto body = std::make_shared<const std::string>(codec::dump(records::webhook_payload(name, timestamp, tenant_id, data)));
  std::vector<Delivery> out;
  out.reserve(kept.size());
  for (const records::Webhook* w : kept) {
    Delivery d{tenant_id, name, w->id, w->name, w->url, std::nullopt, std::nullopt, body};
    auto secret = crypto::decrypt_stored_value(w->secret, *key);
    if (secret) {
      d.secret = std::move(*secret);
    } else {
      // Never sent unsigned: a receiver that checks signatures would only see a forgery.
      err_line("[webhook dispatch] Could not decrypt secret for webhook {} ({}): {}. Not sent.", w->id, w->name,
               secret.error().text());
      d.unsendable = "the secret could not be decrypted on this device";
    }
    out.push_back(std::move(d));
  }
  return out;
}

void deliver(const WebhookDispatcher& client, const db::app_db::AppDatabase& db, const Delivery& d) {
  logging_failures([&] {
    if (d.unsendable) {
      record_status(db, d, "failed");
      err_line("Webhook {} failed: {}", d.webhook_name, *d.unsendable);
      return;
    }
    auto sent = send_webhook_body(client, d.url, d.secret, *d.body);
    record_status(db, d, sent ? "success" : "failed");
    if (sent)
      out_line("Webhook {} triggered successfully", d.webhook_name);
    else
      err_line("Webhook {} failed: {}", d.webhook_name, sent.error().text);
  });
}

void trigger_webhooks(const WebhookDispatcher& client, const db::app_db::AppDatabase& db, keystore::Keystore& keys,
                      const std::string& tenant_id, WebhookEvent event, const codec::Json& data,
                      const std::optional<std::string>& timestamp) {
  logging_failures([&] {
    auto planned = plan_deliveries(db, keys, tenant_id, event, data, timestamp ? *timestamp : core::now_rfc3339());
    if (!planned) return;
    for (const auto& d : *planned) deliver(client, db, d);
  });
}

kv::Result<void> record_failed(const db::app_db::AppDatabase& db, const std::string& webhook_id) {
  try {
    return write_status(db, webhook_id, "failed");
  } catch (const std::exception& e) {
    return kv::fail(e.what());
  }
}

void log_not_recorded(const Delivery& d, std::string_view reason, std::string_view why) {
  err_line("{}. NOT recorded as failed: {}", not_sent(d, reason), why);
}

void log_not_sent(const Delivery& d, std::string_view reason, const kv::Result<void>& recorded) {
  if (recorded)
    err_line("{}. Recorded as failed.", not_sent(d, reason));
  else
    log_not_recorded(d, reason, recorded.error().text);
}

void record_not_sent(const db::app_db::AppDatabase& db, const Delivery& d, std::string_view reason) {
  logging_failures([&] { log_not_sent(d, reason, record_failed(db, d.webhook_id)); });
}

void log_dropped(const Delivery& d, std::string_view reason) {
  err_line("{}; the webhook reads failed once the events queued before it are sent.", not_sent(d, reason));
}

}  // namespace webhooks
