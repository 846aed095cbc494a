// Recounts on their own: an older build's mark, the dead changes a writing recount removes, an
// end waiting on the database, an older listing that finishes last (also one begun before the
// recount owed later was due), an upload whose counter update lands after the listing saw its
// object, a status read that leaves the recount to the store lane, and a listing that never ends.
#include <libpq-fe.h>

#include <future>

#include "core/time.h"
#include "../recount_fixture.h"

namespace {

using namespace recount_fixture;

// An older build's process counts its change under way in the usage row and stamps it; one
// killed after its file was stored leaves the file uncounted. Its mark holds recounts off
// while it is fresh; once it is older than that build's period, a status read recounts.
TEST_F(Recount, AnOlderBuildsMarkHoldsRecountsOffAndIsRecountedOnceItsProcessIsGone) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const auto params = db::pg::Params().add(tenant);
  users_fixture::exec("UPDATE storage_usage SET change_number = change_number + 1, "
                      "changes_in_flight = changes_in_flight + 1, change_seen_at = now() WHERE tenant_id = $1",
                      params);
  ASSERT_TRUE(s3_fixture::provider(tenant)->upload_file("/uploads/old.bin", std::vector<std::uint8_t>(300, 'o'),
                                                         "application/octet-stream"));
  ASSERT_EQ(stored(tenant), (Figures{400, 2}));

  // Fresh: even a stale count is left alone.
  make_stale();
  const auto stamp = calculated_at();
  for (int i = 0; i < 10; ++i) {
    ok("storage_get_status", "{}");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));

  // Its process gone past the period, with a count of today that misses the file.
  users_fixture::exec(
      "UPDATE storage_usage SET used_bytes = 100, file_count = 1, last_calculated_at = $2, "
      "change_seen_at = now() - interval '16 minutes' WHERE tenant_id = $1",
      db::pg::Params().add(tenant).add(core::now_rfc3339()));
  ok("storage_get_status", "{}");
  expect_recounted_to_stored();
  for (int i = 0; i < 500 && owed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(owed());
  EXPECT_EQ(users_fixture::value("SELECT changes_in_flight::text FROM storage_usage WHERE tenant_id = $1", params),
            "0");
}

// A recount that writes removes the tenant's changes whose process is gone, and processes gone
// for a day; another tenant's changes and a live process stay.
TEST_F(Recount, AWritingRecountRemovesTheDeadChangesItOutlived) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  const auto other = users_fixture::add_tenant();
  const std::string tag = std::to_string(::getpid()) + "-" + tenant;
  users_fixture::exec(
      "INSERT INTO storage_processes (id, alive_at) VALUES ('gone-' || $1, now() - interval '10 minutes'), "
      "('day-gone-' || $1, now() - interval '2 days'), ('alive-' || $1, now())",
      db::pg::Params().add(tag));
  users_fixture::exec(
      "INSERT INTO storage_changes (id, tenant_id, process_id, begun_at) VALUES "
      "('c1-' || $1, $2, 'gone-' || $1, now()), ('c2-' || $1, $2, 'day-gone-' || $1, now()), "
      "('c3-' || $1, $3, 'gone-' || $1, now()), ('c4-' || $1, $3, 'alive-' || $1, now())",
      db::pg::Params().add(tag).add(tenant).add(other));

  auto r = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_EQ(counted(tenant), stored(tenant));
  EXPECT_EQ(users_fixture::value("SELECT coalesce(string_agg(left(id, 2), ',' ORDER BY id), '') FROM storage_changes "
                                 "WHERE tenant_id IN ($1, $2)",
                                 db::pg::Params().add(tenant).add(other)),
            "c3,c4");
  EXPECT_EQ(users_fixture::value("SELECT string_agg(id, ',' ORDER BY id) FROM storage_processes WHERE id LIKE '%' || $1",
                                 db::pg::Params().add(tag)),
            "alive-" + tag + ",gone-" + tag);
}

// A change whose end the database refused is ended by a later status read of its tenant;
// while that statement waits on the database, another tenant's status read goes on.
TEST_F(Recount, AnEndWaitingOnTheDatabaseHoldsUpNoOtherTenant) {
  enable();
  const auto other = users_fixture::add_tenant();
  auto& pool = users_fixture::pool();
  ASSERT_TRUE(db::app_db::storage::create_default_storage_settings(pool, other));
  {
    auto change = storage::quota::begin_change(pool, tenant);
    ASSERT_TRUE(change) << change.error().user_message();
    users_fixture::exec(fmt::format(
        "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$", name_));
    users_fixture::exec(fmt::format("CREATE TRIGGER {0} BEFORE UPDATE ON storage_usage FOR EACH ROW WHEN "
                                    "(NEW.tenant_id = '{1}') EXECUTE FUNCTION {0}()",
                                    name_, tenant));
  }  // its end is refused
  users_fixture::exec(fmt::format("DROP TRIGGER {0} ON storage_usage", name_));
  PGconn* holder = PQconnectdb(users_fixture::shared_db().url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, fmt::format("SELECT 1 FROM storage_usage WHERE tenant_id = '{}' FOR UPDATE", tenant).c_str()));

  const auto shared = users_fixture::shared_db().app.pool;
  const storage::quota::Post none = [](std::function<void()>) { return false; };
  auto status_read = [&](const std::string& id) {
    auto settings = db::app_db::storage::get_storage_settings(pool, id);
    auto usage = db::app_db::storage::get_or_create_storage_usage(pool, id);
    EXPECT_TRUE(settings && *settings && usage);
    if (settings && *settings && usage) storage::quota::recount_in_background_if_due(shared, **settings, *usage, none);
  };
  auto first = std::async(std::launch::async, [&] { status_read(tenant); });
  for (int i = 0; i < 1000; ++i) {
    if (users_fixture::value("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
                             "wait_event_type = 'Lock' AND "
                             "query LIKE '%recount_owed OR%'") != "0")
      break;
    std::this_thread::sleep_for(10ms);
  }
  auto second = std::async(std::launch::async, [&] { status_read(other); });
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // the end still waits
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  first.get();
  second.get();
  // Ended, owing the recount.
  EXPECT_EQ(users_fixture::value("SELECT count(*)::text FROM storage_changes WHERE tenant_id = $1",
                                 db::pg::Params().add(tenant)),
            "0");
  EXPECT_TRUE(owed());
}

TEST_F(Recount, AnOlderListingThatFinishesLastWritesNothing) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  auto opened = db::app_db::init_app_database(users_fixture::shared_db().url);
  ASSERT_TRUE(opened) << opened.error().text();
  HeldListing held(tenant);
  const auto older = held.provider();
  auto first = std::async(std::launch::async, [&] { return storage::quota::recount(*opened->pool, tenant, older); });
  held.wait_asked();
  held.take();
  upload("/uploads/b.txt", std::string(50, 'b'));
  // A second process lists after the upload and writes first.
  auto second = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  ASSERT_TRUE(second) << second.error().user_message();
  EXPECT_EQ(counted(tenant), (Figures{150, 2}));
  held.release();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(counted(tenant), stored(tenant));
}

// A change with an unknown outcome: the recount it owes at once lists before its request lands
// in the store; the one owed later, run here once due, counts the file and clears what was
// owed. The first listing, finishing last, then writes nothing.
TEST_F(Recount, AListingBegunBeforeTheLaterRecountWasDueWritesNothingAfterIt) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  storage::quota::set_request_may_land_for(10s);
  {
    auto change = storage::quota::begin_change(users_fixture::pool(), tenant);
    ASSERT_TRUE(change) << change.error().user_message();
    change->owe_recounts_for_unknown_outcome();
  }
  HeldListing held(tenant);
  const auto early = held.provider();
  auto first = std::async(std::launch::async, [&] { return storage::quota::recount(users_fixture::pool(), tenant, early); });
  held.wait_asked();
  held.take();
  ASSERT_TRUE(usage_row_has("recount_due_at > now()")) << "the period ran out before the first listing";
  ASSERT_TRUE(s3_fixture::provider(tenant)->upload_file("/uploads/late.bin", std::vector<std::uint8_t>(300, 'l'),
                                                         "application/octet-stream"));
  for (int i = 0; i < 600 && (counted(tenant) != stored(tenant) || due_at() != ""); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(counted(tenant), (Figures{400, 2}));
  EXPECT_EQ(due_at(), "");
  held.release();
  EXPECT_FALSE(first.get());
  EXPECT_EQ(counted(tenant), stored(tenant));
}

TEST_F(Recount, AnObjectListedBeforeItsOwnCounterUpdateIsCountedOnce) {
  enable();
  upload("/uploads/a.txt", std::string(100, 'a'));
  // An upload's counter update waits for an advisory lock the test holds, before it locks the row.
  const std::int64_t key = 4'200'000 + ::getpid();
  users_fixture::exec(fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF current_query() LIKE "
      "'%used_bytes::BIGINT + CAST%' THEN PERFORM pg_advisory_xact_lock({1}); END IF; RETURN NULL; END $$",
      name_, key));
  users_fixture::exec(fmt::format(
      "CREATE TRIGGER {0} BEFORE UPDATE ON storage_usage FOR EACH STATEMENT EXECUTE FUNCTION {0}()", name_));
  PGconn* holder = PQconnectdb(users_fixture::shared_db().url.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, fmt::format("SELECT pg_advisory_lock({})", key).c_str()));

  auto uploading = std::async(std::launch::async, [&] { return d.call("storage_upload_file",
      R"({"path":"/uploads/b.txt","data":[1,2,3,4,5,6,7,8,9,10],"contentType":"text/plain"})"); });
  auto waiting = [&] {
    return users_fixture::value(fmt::format("SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = {} AND NOT granted", key));
  };
  for (int i = 0; i < 1000 && waiting() == "0"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stored(tenant), (Figures{110, 2}));  // in the store, not yet counted

  auto r = storage::quota::recount(users_fixture::pool(), tenant, *s3_fixture::provider(tenant));
  EXPECT_FALSE(r);
  PQclear(PQexec(holder, fmt::format("SELECT pg_advisory_unlock({})", key).c_str()));
  PQfinish(holder);
  EXPECT_TRUE(uploading.get().ok);
  EXPECT_EQ(counted(tenant), (Figures{110, 2}));
  EXPECT_TRUE(owed());
}

TEST_F(Recount, AStaleStatusAnswersAtOnceWhateverTheStoreDoes) {
  enable();
  ScriptedStore stalled([](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    return std::nullopt;
  });
  storage::s3::set_default_deadline(2s);
  ::setenv("SPACES_ENDPOINT", stalled.endpoint().c_str(), 1);
  make_stale();
  const auto stamp = calculated_at();
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto status = ok("storage_get_status", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(status["used_bytes"], 29600);
  }
  // One recount of the tenant at a time: the stalled listing is the only request.
  for (int i = 0; i < 500 && stalled.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stalled.requests().size(), 1u);
  // It ends at its deadline and changes nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(calculated_at(), stamp);
  EXPECT_EQ(counted(tenant), (Figures{29600, 296}));
}

TEST_F(Recount, ARecountOfAListingThatNeverEndsStopsAtItsBound) {
  enable();
  upload("/uploads/a.txt", "abc");
  std::atomic<int> pages = 0;
  ScriptedStore endless([&](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return ScriptedStore::reply(404, "");
    // Far past the bound, it gives in.
    const int n = ++pages;
    return ScriptedStore::reply(
        200, fmt::format("<?xml version=\"1.0\"?><ListBucketResult><Contents><Key>tenants/{0}/f{1}</Key><Size>1</Size>"
                         "</Contents><IsTruncated>{2}</IsTruncated><NextContinuationToken>t{1}</NextContinuationToken>"
                         "</ListBucketResult>",
                         tenant, n, n < 5000 ? "true" : "false"));
  });
  storage::providers::HostedStorageProvider p(S3Server::kBucket, "tenants/" + tenant, client_of(endless.endpoint()));
  auto r = storage::quota::recount(users_fixture::pool(), tenant, p);
  ASSERT_FALSE(r);
  // The README's bound: a listing stops with an error past 1000 pages.
  EXPECT_EQ(r.error().user_message(), "Storage error: the store's listing is longer than 1000 pages");
  EXPECT_EQ(endless.requests().size(), 1000u);
  EXPECT_EQ(counted(tenant), (Figures{3, 1}));
}

}  // namespace
