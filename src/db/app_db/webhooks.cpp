/*
 * Reads and writes webhook rows and records how deliveries ended, letting the event with the
 * greatest place win whatever order the outcomes arrive in. read_subscribers gives a new event its
 * stamp along with the webhooks; the stamp comes back inside an Outcome when the delivery is
 * recorded. The outcome functions all end in record_with_lost, whose single statement compares
 * places and writes. The reads of whole webhooks share one decoder and so must select the same ten
 * columns first, in the same order.
 */
#include "db/app_db/webhooks.h"

#include <algorithm>
#include <chrono>

#include "codec/json.h"
#include "core/time.h"

namespace db::app_db::webhooks {
namespace {

// A JSON array of texts, blanks around it allowed; anything else gives no events.
std::vector<std::string> parse_events(std::string_view text) {
  // What is read as a list here must agree with events_list_pattern below. Otherwise a lost event
  // could be recorded on a webhook whose list reads as empty, or be missed on one that subscribes
  // to it.
  auto parsed = codec::parse(text, {.duplicates = codec::Duplicates::LastWins, .positions = false});
  if (!parsed) return {};
  auto events = codec::decode<std::vector<std::string>>(*parsed);
  if (!events) return {};
  return std::move(*events);
}

// Takes columns 0 to 9 by position; a statement may add its own after them, as read_subscribers
// does with 10 and 11.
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
  // One row that cannot be decoded fails the whole list rather than being left out.
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(webhook_from_row(rows, r)));
  return out;
}

// OFFSET 0 keeps PostgreSQL from merging the subquery into the outer select, where the volatile
// nextval could run again for each webhook and give one event several places.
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
    // The decoder reports a DbResult error, so its text is carried over into the client's error
    // type, with the second field left empty.
    if (!w) return std::unexpected(pg::PgError{w.error().text(), {}});
    out.webhooks.push_back(std::move(*w));
    // Each row carries the same stamp, so assigning it again changes nothing; with no rows it
    // stays 0 and 0.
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
  // TRY turns the client's error into DbResult's own, which is the only difference from
  // read_webhook.
  return TRY(read_webhook(pool, webhook_id, tenant_id));
}

pg::PgResult<std::vector<std::string>> record_outcomes(pg::Pool& pool, const std::vector<Outcome>& outcomes,
                                                   bool skip_locked) {
  // The connection is borrowed for the length of this call and lent to the overload below.
  auto conn = TRY(pool.acquire());
  return record_outcomes(conn, outcomes, skip_locked);
}

pg::PgResult<std::vector<std::string>> record_outcomes(pg::Conn& conn, const std::vector<Outcome>& outcomes,
                                                       bool skip_locked) {
  // With no lost events the statement's l and s parts are empty, so only the given outcomes are
  // written.
  return TRY(record_with_lost(conn, outcomes, {}, skip_locked)).taken;
}

namespace {

// An events text that `parse_events` reads as a list (a JSON array of strings, blanks around)
// and PostgreSQL's jsonb takes as well: no lone surrogate escapes. Any other text lists nothing.
constexpr std::string_view kBlank = R"([ \t\n\r]*)";
constexpr std::string_view kString =
    R"("([^"\\\x01-\x1f]|\\(["\\/bfnrt]|u([0-9a-cA-CefEF][0-9a-fA-F]{3}|[dD][0-7][0-9a-fA-F]{2}|)"
    R"([dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})))*")";

// Anchored at both ends, so the entire text has to be the array: [ ] and ["a", "b"] match, while
// ["a",] and ["a"] x do not.
std::string events_list_pattern() {
  const std::string b(kBlank), str(kString);
  return "^" + b + "\\[" + b + "(" + str + "(" + b + "," + b + str + ")*" + b + ")?\\]" + b + "$";
}

// A time in microseconds since the epoch as core::rfc3339_utc writes it: no fraction when whole
// seconds, milliseconds when whole milliseconds, else microseconds.
std::string rfc3339_sql(std::string_view us) {
  // `us` is pasted into the SQL several times, next to * and %, so it must be a plain column such
  // as s.at_us and not an unbracketed sum. For 1500000 the remainder is 500000, a whole number of
  // milliseconds, giving .500; for 1000042 it is 42, giving .000042.
  const std::string u(us);
  return "to_char(timestamp 'epoch' + " + u + " * interval '1 microsecond', 'YYYY-MM-DD\"T\"HH24:MI:SS') || "
         "CASE WHEN " + u + " % 1000000 = 0 THEN '' "
         "WHEN " + u + " % 1000 = 0 THEN '.' || lpad((" + u + " % 1000000 / 1000)::text, 3, '0') "
         "ELSE '.' || lpad((" + u + " % 1000000)::text, 6, '0') END || '+00:00'";
}

}  // namespace

// In the statement, v holds the given outcomes, l the lost events with their new stamps, s each
// lost event paired with its subscribed webhooks, a the greatest place per webhook, free the
// locked rows and done the write. Say a webhook has a "success" of place 7 and a lost event draws
// 9: a keeps "failed" at 9. If the row already holds 12, done leaves it alone, but its id is still
// in free and so counts as taken. An equal place is written again. Nothing selects from done, yet
// PostgreSQL runs a data-modifying WITH part to its end.
pg::PgResult<Recorded> record_with_lost(pg::Conn& conn, const std::vector<Outcome>& outcomes,
                                        const std::vector<LostEvent>& lost, bool skip_locked) {
  // Each lost event draws its place once (a materialised list). The rows are locked first
  // (waited for, or skipped when held); the update's condition is checked again on the row
  // version it waited for, so a later place already there is kept. The escape of U+0000 (which jsonb
  // refuses) is read as another character: no event name holds either.
  const std::string sql =
      "WITH v AS (SELECT x->>0 AS id, (x->>1)::bigint AS place, x->>2 AS status, x->>3 AS at, "
      "(x->>4)::bigint AS at_us FROM jsonb_array_elements($1::jsonb) AS x), "
      "l AS MATERIALIZED (SELECT (y.o - 1)::bigint AS n, y.x->>0 AS tenant_id, y.x->>1 AS event, "
      "nextval('webhook_event_order') AS place, (extract(epoch FROM clock_timestamp()) * 1000000)::bigint AS at_us "
      "FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS y(x, o)), "
      "s AS MATERIALIZED (SELECT l.n, w.id, w.name, l.place, l.at_us FROM l JOIN webhooks w ON w.tenant_id = l.tenant_id "
      "WHERE COALESCE(w.enabled, true) AND "
      "CASE WHEN w.events ~ $3 THEN replace(w.events, '\\u0000', '\\u0001')::jsonb ? l.event ELSE false END), "
      "a AS (SELECT DISTINCT ON (id) id, place, status, at, at_us FROM "
      "(SELECT id, place, status, at, at_us FROM v UNION ALL "
      "SELECT id, place, 'failed', " + rfc3339_sql("s.at_us") + ", at_us FROM s) u ORDER BY id, place DESC), "
      "free AS (SELECT w.id FROM webhooks w WHERE w.id IN (SELECT id FROM a) FOR UPDATE" +
      (skip_locked ? " SKIP LOCKED" : "") +
      "), "
      "done AS (UPDATE webhooks w SET last_triggered_at = a.at, last_status = a.status, "
      "last_status_order = a.place, last_status_place = a.at_us FROM a "
      "WHERE w.id = a.id AND w.id IN (SELECT id FROM free) "
      "AND (w.last_status_order IS NULL OR w.last_status_order <= a.place) RETURNING w.id) "
      "SELECT NULL::bigint, id, NULL::text, NULL::bigint, NULL::bigint, true FROM free UNION ALL "
      "SELECT s.n, s.id, s.name, s.place, s.at_us, s.id IN (SELECT id FROM free) FROM s";
  // Bound as $3. The CASE in s casts an events text to jsonb only once this pattern has matched;
  // without it one unreadable text would raise a cast error and undo the statement for all the
  // webhooks.
  static const std::string pattern = events_list_pattern();
  // v reads these inner arrays by position (id, place, status, time text, microseconds), so the
  // order here and the x->>0 to x->>4 there must change together. An empty list gives v no rows,
  // and lost events are still recorded.
  codec::Json list = codec::Json::array();
  // The time shown beside the outcome is its event's, on the database's clock.
  for (const auto& o : outcomes)
    list.push_back(codec::Json::array(
        {o.webhook_id, o.stamp.place, o.status,
         core::rfc3339_utc(core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
             std::chrono::microseconds(o.stamp.at_us)))),
         o.stamp.at_us}));
  // Must keep the order of `lost`: WITH ORDINALITY counts from 1, and the statement returns that
  // number less 1 as the event's index.
  codec::Json events = codec::Json::array();
  for (const auto& l : lost) events.push_back(codec::Json::array({l.tenant_id, l.event}));
  auto rows = TRY(conn.exec(sql, pg::Params().add(codec::dump(list)).add(codec::dump(events)).add(pattern)));
  Recorded out;
  for (int r = 0; r < rows.size(); ++r) {
    // A NULL first column marks a row from free, whose id was taken; the other rows are lost
    // events, one for each event and webhook pair.
    if (rows.is_null(r, 0)) {
      out.taken.push_back(TRY(rows.text(r, 1)));
      continue;
    }
    LostRecord record;
    record.event = static_cast<std::size_t>(TRY(rows.int64(r, 0)));
    record.webhook_id = TRY(rows.text(r, 1));
    record.webhook_name = TRY(rows.text(r, 2));
    record.stamp = {TRY(rows.int64(r, 3)), TRY(rows.int64(r, 4))};
    // False when the row's lock was skipped, or when the row was deleted before it could be
    // locked.
    record.taken = TRY(rows.boolean(r, 5));
    // Passes on only an index that lies inside `lost`; a negative number would become a huge
    // size_t and be dropped as well.
    if (record.event < lost.size()) out.lost.push_back(std::move(record));
  }
  return out;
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
  // Waits for a row another transaction holds instead of skipping it, so an empty result means the
  // row is gone and not merely busy. A row that already holds a later outcome still gives true.
  auto taken = TRY(record_outcomes(pool, {Outcome{std::string(webhook_id), stamp, std::string(status)}}, false));
  return !taken.empty();
}

DbResult<void> create_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id, std::string_view name,
                              std::string_view url, const std::optional<std::string>& secret, bool enabled,
                              std::string_view events_json, std::string_view now) {
  // `events_json` is stored as given; a text parse_events cannot read would leave the webhook with
  // no events.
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
  // The secret is always overwritten, with NULL when absent, so a caller that means to keep the
  // stored one has to pass it in again.
  auto rows = TRY(pool.exec(
      "UPDATE webhooks SET name = $1, url = $2, secret = $3, enabled = $4, events = $5, updated_at = $6 "
      "WHERE id = $7 AND tenant_id = $8",
      pg::Params().add(name).add(url).add(secret).add(enabled).add(events_json).add(now).add(id).add(tenant_id)));
  // 0 means that this tenant has no webhook of this id; that is not reported as an error.
  return rows.affected();
}

DbResult<std::int64_t> delete_webhook(pg::Pool& pool, std::string_view id, std::string_view tenant_id) {
  auto rows = TRY(pool.exec("DELETE FROM webhooks WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(id).add(tenant_id)));
  // Deleting a webhook that is already gone, or that belongs to another tenant, succeeds with 0.
  return rows.affected();
}

}  // namespace db::app_db::webhooks
