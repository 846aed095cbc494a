#include "db/app_db/webhooks.h"

#include <algorithm>
#include <chrono>

#include "codec/json.h"
#include "core/time.h"

namespace db::app_db::webhooks {
namespace {

// A JSON array of texts, blanks around it allowed; anything else gives no events.
std::vector<std::string> parse_events(std::string_view text) {
  auto parsed = codec::parse(text, {.duplicates = codec::Duplicates::LastWins, .positions = false});
  if (!parsed) return {};
  auto events = codec::decode<std::vector<std::string>>(*parsed);
  if (!events) return {};
  return std::move(*events);
}

DbResult<records::Webhook> webhook_from_row(const pg::Rows& rows, int r) {
  records::Webhook w;
  w.id = TRY(rows.text(r, 0));
  w.name = TRY(rows.text(r, 1));
  w.url = TRY(rows.text(r, 2));
  w.secret = TRY(rows.opt_text(r, 3));
  w.enabled = TRY(rows.opt_boolean(r, 4)).value_or(true);
  w.events = parse_events(TRY(rows.text(r, 5)));
  w.created_at = TRY(rows.text(r, 6));
  w.updated_at = TRY(rows.text(r, 7));
  w.last_triggered_at = TRY(rows.opt_text(r, 8));
  w.last_status = TRY(rows.opt_text(r, 9));
  return w;
}

}  // namespace

DbResult<std::vector<records::Webhook>> get_webhooks(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(
      "SELECT id, name, url, secret, enabled, events, created_at, updated_at, last_triggered_at, last_status "
      "FROM webhooks WHERE tenant_id = $1 ORDER BY created_at DESC",
      pg::Params().add(tenant_id)));
  std::vector<records::Webhook> out;
  out.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(webhook_from_row(rows, r)));
  return out;
}

pg::PgResult<Subscribers> read_subscribers(pg::Pool& pool, std::string_view tenant_id) {
  // The place and the clock are read once, in a subquery of its own, beside every row.
  auto rows = TRY(pool.exec(
      "SELECT w.id, w.name, w.url, w.secret, w.enabled, w.events, w.created_at, w.updated_at, w.last_triggered_at, "
      "w.last_status, c.place, c.us FROM webhooks w "
      "CROSS JOIN (SELECT nextval('webhook_event_order') AS place, "
      "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint AS us OFFSET 0) c "
      "WHERE w.tenant_id = $1 ORDER BY w.created_at DESC",
      pg::Params().add(tenant_id)));
  Subscribers out;
  out.webhooks.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) {
    auto w = webhook_from_row(rows, r);
    if (!w) return std::unexpected(pg::PgError{w.error().text(), {}});
    out.webhooks.push_back(std::move(*w));
    out.stamp = {TRY(rows.int64(r, 10)), TRY(rows.int64(r, 11))};
  }
  return out;
}

pg::PgResult<std::optional<records::Webhook>> read_webhook(pg::Pool& pool, std::string_view webhook_id,
                                                           std::string_view tenant_id) {
  auto rows = TRY(pool.exec(
      "SELECT id, name, url, secret, enabled, events, created_at, updated_at, last_triggered_at, last_status "
      "FROM webhooks WHERE id = $1 AND tenant_id = $2",
      pg::Params().add(webhook_id).add(tenant_id)));
  if (rows.size() == 0) return std::nullopt;
  auto w = webhook_from_row(rows, 0);
  if (!w) return std::unexpected(pg::PgError{w.error().text(), {}});
  return std::move(*w);
}

DbResult<std::optional<records::Webhook>> get_webhook(pg::Pool& pool, std::string_view webhook_id,
                                                      std::string_view tenant_id) {
  return TRY(read_webhook(pool, webhook_id, tenant_id));
}

pg::PgResult<std::vector<std::string>> record_outcomes(pg::Pool& pool, const std::vector<Outcome>& outcomes,
                                                   bool skip_locked) {
  auto conn = TRY(pool.acquire());
  return record_outcomes(conn, outcomes, skip_locked);
}

pg::PgResult<std::vector<std::string>> record_outcomes(pg::Conn& conn, const std::vector<Outcome>& outcomes,
                                                       bool skip_locked) {
  // The rows are locked first (waited for, or skipped when held); the update's condition is
  // checked again on the row version it waited for, so a later place already there is kept.
  const std::string sql = std::string(
                              "WITH v AS (SELECT x->>0 AS id, (x->>1)::bigint AS place, x->>2 AS status, x->>3 AS at, "
                              "(x->>4)::bigint AS at_us "
                              "FROM jsonb_array_elements($1::jsonb) AS x), "
                              "free AS (SELECT w.id FROM webhooks w WHERE w.id IN (SELECT id FROM v) FOR UPDATE") +
                          (skip_locked ? " SKIP LOCKED" : "") +
                          "), "
                          "done AS (UPDATE webhooks w SET last_triggered_at = v.at, last_status = v.status, "
                          "last_status_order = v.place, last_status_place = v.at_us FROM v "
                          "WHERE w.id = v.id AND w.id IN (SELECT id FROM free) "
                          "AND (w.last_status_order IS NULL OR w.last_status_order <= v.place) RETURNING w.id) "
                          "SELECT id FROM free";
  codec::Json list = codec::Json::array();
  // The time shown beside the outcome is its event's, on the database's clock.
  for (const auto& o : outcomes)
    list.push_back(codec::Json::array(
        {o.webhook_id, o.stamp.place, o.status,
         core::rfc3339_utc(core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
             std::chrono::microseconds(o.stamp.at_us)))),
         o.stamp.at_us}));
  auto rows = TRY(conn.exec(sql, pg::Params().add(codec::dump(list))));
  std::vector<std::string> taken;
  taken.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) taken.push_back(TRY(rows.text(r, 0)));
  return taken;
}

DbResult<std::optional<std::string>> get_webhook_secret(pg::Pool& pool, std::string_view webhook_id,
                                                        std::string_view tenant_id) {
  auto rows = TRY(pool.exec("SELECT secret FROM webhooks WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(webhook_id).add(tenant_id)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(rows.opt_text(0, 0));
}

pg::PgResult<bool> update_webhook_status(pg::Pool& pool, std::string_view webhook_id, std::string_view status,
                                         Stamp stamp) {
  auto taken = TRY(record_outcomes(pool, {Outcome{std::string(webhook_id), stamp, std::string(status)}}, false));
  return !taken.empty();
}

DbResult<void> create_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id, std::string_view name,
                              std::string_view url, const std::optional<std::string>& secret, bool enabled,
                              std::string_view events_json, std::string_view now) {
  TRY(pool.exec(
      "INSERT INTO webhooks (id, tenant_id, name, url, secret, enabled, events, created_at, updated_at)\n"
      "             VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      pg::Params().add(id).add(tenant_id).add(name).add(url).add(secret).add(enabled).add(events_json).add(now).add(
          now)));
  return {};
}

DbResult<std::int64_t> update_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id,
                                      std::string_view name, std::string_view url,
                                      const std::optional<std::string>& secret, bool enabled,
                                      std::string_view events_json, std::string_view now) {
  auto rows = TRY(pool.exec(
      "UPDATE webhooks SET name = $1, url = $2, secret = $3, enabled = $4, events = $5, updated_at = $6 "
      "WHERE id = $7 AND tenant_id = $8",
      pg::Params().add(name).add(url).add(secret).add(enabled).add(events_json).add(now).add(id).add(tenant_id)));
  return rows.affected();
}

DbResult<std::int64_t> delete_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id) {
  auto rows = TRY(pool.exec("DELETE FROM webhooks WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(id).add(tenant_id)));
  return rows.affected();
}

}  // namespace db::app_db::webhooks
