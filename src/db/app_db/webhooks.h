// Rows of `webhooks`: a tenant's list (newest first), one webhook, the stored secret of one
// webhook, the outcomes of deliveries placed by their events' order, and the writes of the
// webhook commands. Every command's write is scoped to the tenant in the statement itself. One statement per call; safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/webhooks.h"

namespace db::app_db::webhooks {

// The secret as stored (encrypted, plain or absent); an unreadable events text gives no
// events and a NULL enabled reads true.
DbResult<std::vector<records::Webhook>> get_webhooks(pg::Pool& pool, std::string_view tenant_id);

// An event's order and time, which travel together: `place` is the number the database's
// sequence `webhook_event_order` issued for the event (greater for a later event, whatever the
// clocks do), `at_us` the database's clock as it issued it (microseconds since the epoch).
struct Stamp {
  std::int64_t place = 0;
  std::int64_t at_us = 0;
};

// The tenant's webhooks as `get_webhooks` reads them, with the stamp of an event made now, in one
// statement; 0 and 0 when there is no webhook. The client's error tells a database that is away.
struct Subscribers {
  std::vector<records::Webhook> webhooks;
  Stamp stamp;
};
pg::PgResult<Subscribers> read_subscribers(pg::Pool& pool, std::string_view tenant_id);

// The tenant's webhook of this id as `get_webhooks` reads it; nothing when there is none.
DbResult<std::optional<records::Webhook>> get_webhook(pg::Pool& pool, std::string_view webhook_id,
                                                      std::string_view tenant_id);
// The same with the client's error, which tells a database that is away (`pg::database_away`).
pg::PgResult<std::optional<records::Webhook>> read_webhook(pg::Pool& pool, std::string_view webhook_id,
                                                           std::string_view tenant_id);

// The stored secret of the tenant's webhook; nothing when there is no such webhook or it has
// no secret.
DbResult<std::optional<std::string>> get_webhook_secret(pg::Pool& pool, std::string_view webhook_id,
                                                        std::string_view tenant_id);

// A webhook's outcome ("success" or "failed") and its event's stamp.
struct Outcome {
  std::string webhook_id;
  Stamp stamp;
  std::string status;
};

// Writes each outcome (last_status, last_status_order its place, last_triggered_at its time as
// an RFC 3339 text and last_status_place its time in microseconds, which builds of schema 8 and
// older compare) in one statement,
// on a row only when no outcome of a later place is there; an outcome whose row holds a later
// one is taken as it is. The ids of the rows taken (written or holding a later outcome); an id
// appears once in `outcomes`. With `skip_locked` the rows another transaction holds are left out
// at once instead of waited for.
pg::PgResult<std::vector<std::string>> record_outcomes(pg::Pool& pool, const std::vector<Outcome>& outcomes,
                                                   bool skip_locked);
// The same on a connection already borrowed.
pg::PgResult<std::vector<std::string>> record_outcomes(pg::Conn& conn, const std::vector<Outcome>& outcomes,
                                                       bool skip_locked);

// An event lost before its deliveries were queued: its organisation and its event's name.
struct LostEvent {
  std::string tenant_id, event;
};
// A lost event's "failed" record on a webhook that subscribes to it: the event (its index among
// those given), the webhook, the stamp the statement gave the event, and whether its row was taken.
struct LostRecord {
  std::size_t event = 0;
  std::string webhook_id, webhook_name;
  Stamp stamp;
  bool taken = false;
};
struct Recorded {
  std::vector<std::string> taken;  // as record_outcomes gives them, the lost events' webhooks included
  std::vector<LostRecord> lost;
};
// `outcomes` as record_outcomes writes them and, in the same statement, each lost event given a
// place by the sequence and a time by the database's clock, recorded "failed" on each enabled
// webhook of its organisation whose events list it (as `get_webhooks` reads the list); a webhook
// that several of them meet gets the greatest place among them and its outcome in `outcomes`.
pg::PgResult<Recorded> record_with_lost(pg::Conn& conn, const std::vector<Outcome>& outcomes,
                                        const std::vector<LostEvent>& lost, bool skip_locked);

// One outcome as `record_outcomes` writes it: true when taken, false when the row is gone.
pg::PgResult<bool> update_webhook_status(pg::Pool& pool, std::string_view webhook_id, std::string_view status,
                                         Stamp stamp);

// `events_json` is the compact JSON array text; `now` is written as created_at and updated_at.
DbResult<void> create_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id, std::string_view name,
                              std::string_view url, const std::optional<std::string>& secret, bool enabled,
                              std::string_view events_json, std::string_view now);

// Rewrites name, url, secret, enabled, events and updated_at; the number of rows changed.
DbResult<std::int64_t> update_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id,
                                      std::string_view name, std::string_view url,
                                      const std::optional<std::string>& secret, bool enabled,
                                      std::string_view events_json, std::string_view now);

// The number of rows deleted.
DbResult<std::int64_t> delete_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id);

}  // namespace db::app_db::webhooks
