// The delivery home's tests' shared set-up: a home on the shared database (or another pool on
// it), webhooks made newest last, events announced from threads of their own, and what the rows
// and the log say.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "core/time.h"
#include "db/pg/pool.h"
#include "fixture.h"
#include "support/webhook_receiver.h"
#include "webhooks/deliveries.h"

namespace home_fixture {

using codec::Json;
using test_support::WebhookReceiver;
using namespace webhook_fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string status_of(const std::string& id) {
  return users_fixture::value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1",
                              db::pg::Params().add(id));
}

// The log's lines about `webhook_id` that contain `text`.
inline std::size_t lines_about(const std::string& log, const std::string& webhook_id, const std::string& text) {
  std::istringstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("not sent to webhook " + webhook_id) != std::string::npos && line.find(text) != std::string::npos) ++n;
  return n;
}

// The secret as the webhook commands store it: encrypted under the master key.
inline std::string encrypted_secret(const std::string& plain) {
  return crypto::encrypt_stored_value(plain, std::span<const std::uint8_t>{}).value().value();
}

// Each event's data: its number and `pad` bytes of padding.
inline Json data(int n, std::size_t pad = 0) { return Json{{"n", n}, {"pad", std::string(pad, 'x')}}; }

// Another session holding rows of `webhooks` (SELECT ... FOR UPDATE) until released or
// committed.
class RowLock {
 public:
  explicit RowLock(const std::vector<std::string>& ids) {
    auto pool = db::pg::Pool::open(users_fixture::shared_db().url, {.max_connections = 1});
    if (!pool) {
      ADD_FAILURE() << pool.error().message;
      return;
    }
    pool_ = *pool;
    auto tx = pool_->begin();
    if (!tx) {
      ADD_FAILURE() << tx.error().message;
      return;
    }
    for (const auto& id : ids)
      if (auto held = tx->exec("SELECT id FROM webhooks WHERE id = $1 FOR UPDATE", db::pg::Params().add(id)); !held)
        ADD_FAILURE() << held.error().message;
    tx_.emplace(std::move(*tx));
  }
  // A statement inside the holding transaction.
  void exec(std::string_view sql, const db::pg::Params& params) {
    if (auto r = tx_->exec(sql, params); !r) ADD_FAILURE() << r.error().message;
  }
  void commit() {
    if (auto r = tx_->commit(); !r) ADD_FAILURE() << r.error().message;
    tx_.reset();
  }
  void release() { tx_.reset(); }

 private:
  std::shared_ptr<db::pg::Pool> pool_;
  std::optional<db::pg::Transaction> tx_;
};

// True once at least `n` sessions of the database wait for a lock.
inline bool lock_waiters(std::size_t n, std::chrono::milliseconds most = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + most;
  do {
    if (std::stoul(users_fixture::value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                        "AND datname = current_database()")) >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The database's clock now: microseconds since the epoch.
inline std::int64_t db_clock_us() {
  return std::stoll(users_fixture::value("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint"));
}

// A status read again until it is `wanted` or `most` passed; the last one read.
inline std::string status_becomes(const std::string& id, const std::string& wanted,
                                  std::chrono::milliseconds most = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + most;
  std::string status;
  while ((status = status_of(id)) != wanted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status;
}

class DeliveriesTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    install_master_key();
    keys = fresh_keystore();
  }
  void TearDown() override {
    for (auto& f : producers) f.wait_for(60s);
    crypto::reset_master_key_for_tests();
  }

  std::unique_ptr<webhooks::Deliveries> home(webhooks::DeliveryLimits limits = {},
                                             webhooks::WebhookDispatcher client = {}) {
    return home_on(users_fixture::shared_db().app, limits, client);
  }
  std::unique_ptr<webhooks::Deliveries> home_on(db::app_db::AppDatabase db, webhooks::DeliveryLimits limits = {},
                                                webhooks::WebhookDispatcher client = {}) {
    return std::make_unique<webhooks::Deliveries>(std::move(db), keys, client, limits);
  }
  // A webhook newer than every one made before it (the tenant's list reads newest first).
  std::string hook(const std::string& tenant, const std::string& url, const std::string& name,
                   std::optional<std::string> secret = std::nullopt,
                   const std::string& events = R"(["saved_search_created"])") {
    static std::atomic<int> n{0};
    const int i = n++;
    return insert_webhook(tenant, name, url, std::move(secret), true, events,
                          fmt::format("2025-01-01T{:02}:{:02}:00+00:00", i / 60 % 24, i % 60));
  }
  // Announces on a thread of its own (a producer may wait for its deliveries) and returns once
  // `adds` more deliveries or marks were queued (at once when none): the home's count of what was
  // ever queued, which deliveries ending do not lower. `timestamp` is the envelope's, now when
  // empty.
  void queue(webhooks::Deliveries& h, const std::string& tenant, const Json& d, std::size_t adds,
             webhooks::WebhookEvent event = webhooks::WebhookEvent::SavedSearchCreated, std::string timestamp = {}) {
    const std::uint64_t before = h.queued();
    if (timestamp.empty()) timestamp = core::now_rfc3339();
    producers.push_back(std::async(std::launch::async, [&h, tenant, d, event, timestamp] {
      h.announce(tenant, event, d, timestamp);
    }));
    if (adds == 0) return;
    for (int i = 0; i < 3000 && h.queued() < before + adds; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(h.queued(), before + adds) << "the event was not queued";
  }

  std::shared_ptr<keystore::Keystore> keys;
  std::vector<std::future<void>> producers;
};

}  // namespace home_fixture
