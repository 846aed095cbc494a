// Tenant commands still waiting (on the database or on the store) while the same user switches
// to another of their tenants: a late read, computed for the earlier tenant, is refused with a
// text that names the switch (not as a sign-out), and the next call answers for the tenant the
// user switched to. A session ended meanwhile still answers "Not authenticated". A write made
// in the earlier tenant answers what it did; one refused that way wrote nothing.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "../commands/storage/fixture.h"
#include "../db/leads_db/catalogue_fixture.h"
#include "auth/guard.h"
#include "commands/ai_letters.h"
#include "commands/claimed_leads.h"
#include "commands/organizations.h"
#include "commands/saved_searches.h"
#include "commands/storage.h"
#include "commands/webhooks.h"
#include "core/uuid.h"
#include "db/app_db/memberships.h"
#include "fixture.h"
#include "support/chat_completions.h"
#include "support/session.h"

namespace auth_test {
namespace {

// The real store behind a listener that holds each listing's answer, once the store gave it,
// until released.
class HeldListings {
 public:
  void hold(bool on) {
    std::lock_guard lock(m_);
    holding_ = on;
    cv_.notify_all();
  }
  // Waits until a listing is held; false after 20 s.
  bool one_is_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return held_ > 0; });
  }
  std::string endpoint() const { return store_.endpoint(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  int held_ = 0;
  test_support::ScriptedStore store_{[this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
    std::string answer = storage_fixture::forward_to_store(r);
    if (r.method != "GET" || r.target.find("list-type=2") == std::string::npos) return answer;
    std::unique_lock lock(m_);
    if (!holding_) return answer;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return !holding_; });
    return answer;
  }};
};

// The back end's refusal of an answer overtaken by the user's own switch, as the page receives it.
constexpr std::string_view kSwitchedText = "\"The organization was switched while this request ran; please try again.\"";

class SwitchedTenantTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_EQ(leads_fixture::catalogue().error, "");
    ASSERT_NE(s3_fixture::server(), nullptr) << "no S3 server";
    state->leads_db = leads_fixture::catalogue().db;
    state->keystore = keystore::Keystore::open(dir.string());
    commands::register_claimed_leads_commands(d);
    commands::register_organization_commands(d);
    commands::register_saved_searches_commands(d);
    commands::register_storage_commands(d);
    commands::register_webhook_commands(d);

    // One administrator of two tenants, each with a claimed lead, a saved search, a webhook and
    // a stored file whose names start with the tenant's tag.
    user = core::random_uuid();
    for (const char* tag : {"t1", "t2"}) {
      Tenant& t = tenant[tag];
      t.tag = tag;
      t.id = core::random_uuid();
      t.claimed_id = core::random_uuid();
      exec("INSERT INTO tenants (id, name, created_at, updated_at) VALUES ($1, $2, '2024-05-01', '2024-05-01')",
           db::pg::Params().add(t.id).add(t.tag + "-firm"));
    }
    exec("INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, updated_at) "
         "VALUES ($1, $2, 'ida@example.com', 'Ida', 'Lane', 'admin', true, '2024-05-01', '2024-05-01')",
         db::pg::Params().add(user).add(tenant["t1"].id));
    exec("INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ($1, 'user', $2)",
         db::pg::Params().add("auth0|" + user).add(user));
    int lead = 1;
    for (auto& [tag, t] : tenant) {
      exec("INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary, joined_at) "
           "VALUES ($1, $2, $3, 'admin', $4, '2024-05-01')",
           db::pg::Params().add(core::random_uuid()).add(user).add(t.id).add(tag == "t1"));
      exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) VALUES ($1, $2, $3, $4, $5)",
           db::pg::Params().add(t.claimed_id).add(t.id).add(user).add(lead++).add(tag + "-docket"));
      exec("INSERT INTO saved_searches (id, tenant_id, user_id, name, filters_json) VALUES ($1, $2, $3, $4, '{}')",
           db::pg::Params().add(core::random_uuid()).add(t.id).add(user).add(tag + "-search"));
      exec("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events) VALUES ($1, $2, $3, $4, true, $5)",
           db::pg::Params().add(core::random_uuid()).add(t.id).add(tag + "-hook").add("https://" + tag + "-hook.example/in")
               .add(R"(["lead_claimed"])"));
    }
    test_support::sign_in("auth0|" + user);
    for (auto& [tag, t] : tenant) {
      switch_to(t);
      ok("storage_enable", "{}");
      ok("storage_upload_file",
         codec::dump(codec::Json{{"path", "/uploads/" + tag + "-file.txt"}, {"data", {104, 105}}, {"contentType", "text/plain"}}));
    }
  }

  struct Tenant {
    std::string tag, id, claimed_id;
  };

  void exec(std::string_view sql, const db::pg::Params& params) {
    auto done = state->app_db.pool->exec(sql, params);
    ASSERT_TRUE(done) << done.error().message << "\n  in: " << sql;
  }

  shell::Reply call_with(const std::string& command, const std::string& args) {
    auto f = test_support::invoke(d, command, args);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << command;
    return f.get();
  }
  std::string ok(const std::string& command, const std::string& args) {
    shell::Reply r = call_with(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.body;
    return r.body;
  }
  void switch_to(const Tenant& t) {
    const std::string body = ok("switch_tenant", codec::dump(codec::Json{{"tenantId", t.id}}));
    EXPECT_NE(body.find(t.id), std::string::npos) << body;
  }

  // The count a query gives with the tenant's id as $1.
  std::string count_in(const std::string& sql, const Tenant& t) {
    auto rows = state->app_db.pool->exec(sql, db::pg::Params().add(t.id));
    EXPECT_TRUE(rows) << (rows ? std::string() : rows.error().message) << "\n  in: " << sql;
    return rows ? std::string(rows->raw(0, 0)) : "";
  }

  // Nothing of the tenant (its id, its tagged names) appears in `body`.
  static void holds_nothing_of(const std::string& body, const Tenant& t) {
    for (const std::string& part : {t.id, t.tag + "-"}) EXPECT_EQ(body.find(part), std::string::npos) << part << " in " << body;
  }

  std::string user;
  std::map<std::string, Tenant> tenant;
};

TEST_F(SwitchedTenantTest, ALateAnswerHoldsNothingOfTheTenantSwitchedFrom) {
  struct Case {
    std::string command;
    std::string locked;      // the table the command waits on; empty: it waits on the store's listing
    bool signs_out = false;  // after the switch, so that the session has ended as well
  } cases[] = {
      {"get_claimed_leads", "claimed_leads"},
      {"get_claimed_lead_details", "claimed_leads"},
      {"get_saved_searches", "saved_searches"},
      {"get_webhooks", "webhooks"},
      {"storage_list_files", ""},
      {"get_saved_searches", "saved_searches", true},
  };
  auto args = [](const std::string& command, const Tenant& t) -> std::string {
    if (command == "get_claimed_lead_details") return codec::dump(codec::Json{{"claimedLeadId", t.claimed_id}});
    if (command == "storage_list_files") return R"({"path":"/uploads"})";
    return "{}";
  };
  const Tenant &first = tenant["t1"], &second = tenant["t2"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.signs_out ? ", then signed out" : ""));
    switch_to(first);
    // Unswitched, the call answers with the tenant's own data.
    EXPECT_NE(ok(c.command, args(c.command, first)).find(first.tag + "-"), std::string::npos);

    s3_fixture::StoreRestore restore;
    HeldListings listings;
    std::optional<db::pg::Transaction> blocker;
    if (c.locked.empty()) {
      ::setenv("SPACES_ENDPOINT", listings.endpoint().c_str(), 1);
      listings.hold(true);
    } else {
      auto tx = state->app_db.pool->begin();
      ASSERT_TRUE(tx);
      blocker.emplace(std::move(*tx));
      ASSERT_TRUE(blocker->exec("LOCK TABLE " + c.locked + " IN ACCESS EXCLUSIVE MODE"));
    }
    auto late = test_support::invoke(d, c.command, args(c.command, first));
    ASSERT_TRUE(c.locked.empty() ? listings.one_is_held() : someone_waits_for("relation")) << "the command is not waiting";

    switch_to(second);
    if (c.signs_out) test_support::sign_out();
    if (blocker) {
      ASSERT_TRUE(blocker->commit());
    }
    listings.hold(false);
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    shell::Reply r = late.get();
    holds_nothing_of(r.body, first);
    // A session that ended meanwhile reads as signed out, whatever else changed.
    EXPECT_EQ(r.body, c.signs_out ? std::string_view("\"Not authenticated\"") : kSwitchedText);
    if (c.signs_out) test_support::sign_in("auth0|" + user);

    // The next call answers for the tenant switched to.
    const std::string now = ok(c.command, args(c.command, second));
    holds_nothing_of(now, first);
    EXPECT_NE(now.find(second.tag + "-"), std::string::npos) << now;
  }
}

// The guard is held right after it read the user's row (the earlier tenant) while the same user
// switches: the switch lands between that read and the answer, and must still void it, so the
// guard's count of switches has to be taken before the row is read. A write held there has not
// written yet: it is refused before it writes, and neither tenant holds its row.
TEST_F(SwitchedTenantTest, ASwitchRightAfterTheGuardReadTheUserVoidsTheAnswer) {
  const Tenant &first = tenant["t1"], &second = tenant["t2"];
  struct Case {
    std::string command, args;
  } cases[] = {
      {"get_saved_searches", "{}"},
      {"create_saved_search", R"({"name":"held-search","filters":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    switch_to(first);
    std::promise<void> entered, go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> reads{0};
    // Only the first read is held: the late call's. The switch's own guard passes.
    const std::function<void()> hold = [&] {
      if (reads.fetch_add(1) != 0) return;
      entered.set_value();
      released.wait_for(60s);
    };
    guard::set_user_read_hook(&hold);
    std::future<shell::Reply> late = test_support::invoke(d, c.command, c.args);
    // Lets the late call go and waits for it before the hook's captures end, whatever happens.
    struct Release {
      std::promise<void>& go;
      std::future<shell::Reply>& late;
      bool done = false;
      void now() {
        if (done) return;
        done = true;
        go.set_value();
        late.wait_for(60s);
        guard::set_user_read_hook(nullptr);
      }
      ~Release() { now(); }
    } release{go, late};
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready) << "the guard did not read the user";

    switch_to(second);
    release.now();
    ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
    shell::Reply r = late.get();
    EXPECT_FALSE(r.ok);
    holds_nothing_of(r.body, first);
    EXPECT_EQ(r.body, kSwitchedText);
    for (const Tenant* t : {&first, &second})
      EXPECT_EQ(count_in("SELECT count(*) FROM saved_searches WHERE tenant_id = $1 AND name = 'held-search'", *t), "0");

    // The next call answers for the tenant switched to.
    const std::string now = ok("get_saved_searches", "{}");
    holds_nothing_of(now, first);
    EXPECT_NE(now.find(second.tag + "-search"), std::string::npos) << now;
  }
}

// Writes held at their write (a lock that lets reads through) while the user switches: each is
// made in the tenant its guard read, answers what it did, and nothing of it reaches the tenant
// switched to. A write held at a read before it (a lock that holds reads too) has written nothing
// when the switch lands: it is refused and the row it would have removed stays.
TEST_F(SwitchedTenantTest, AWriteOverlappingTheSwitchAnswersWhatItDid) {
  test_support::ChatCompletionsServer ai;
  ASSERT_EQ(ai.error(), "");
  ai.set_default(test_support::ChatReply::completion("Dear {{first_name}}, a made-letter."));
  ::setenv("AI_API_URL", ai.url().c_str(), 1);
  ::setenv("AI_API_KEY", "kv-test-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc", 1);
  ::setenv("AI_MODEL", "letter-model", 1);
  commands::register_letter_commands(d);

  const Tenant &first = tenant["t1"], &second = tenant["t2"];
  struct Case {
    std::string command, args;
    std::string locked, mode;  // the table the command waits on, in this lock mode
    std::string answer_holds;  // empty: the switched text is the answer
    std::string rows;          // the count of the command's rows, with the tenant's id as $1
    std::string in_first;      // that count in the first tenant afterwards
  } cases[] = {
      {"create_saved_search", R"({"name":"made-search","filters":{}})", "saved_searches", "EXCLUSIVE", "made-search",
       "SELECT count(*) FROM saved_searches WHERE tenant_id = $1 AND name = 'made-search'", "1"},
      {"create_webhook", R"({"request":{"name":"made-hook","url":"https://made-hook.example/in","events":["lead_claimed"]}})",
       "webhooks", "EXCLUSIVE", "made-hook", "SELECT count(*) FROM webhooks WHERE tenant_id = $1 AND name = 'made-hook'",
       "1"},
      {"claim_leads", R"({"leadIds":[7]})", "claimed_leads", "EXCLUSIVE", "\"lead_id\":7",
       "SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND lead_id = 7", "1"},
      {"ai_generate_letter",
       R"({"tenantId":"ignored","request":{"prompt":"Write a short letter for {{first_name}} about their case.","case_type":"Criminal","template_id":null}})",
       "ai_generation_history", "EXCLUSIVE", "made-letter",
       "SELECT count(*) FROM ai_generation_history WHERE tenant_id = $1 AND status = 'completed'", "1"},
      // Its read of the list waits, so the switch lands before its delete.
      {"delete_saved_search", "", "saved_searches", "ACCESS EXCLUSIVE", "",
       "SELECT count(*) FROM saved_searches WHERE tenant_id = $1 AND name = 't1-search'", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    switch_to(first);
    std::string args = c.args;
    if (c.command == "delete_saved_search") {
      auto id = state->app_db.pool->exec("SELECT id FROM saved_searches WHERE tenant_id = $1 AND name = 't1-search'",
                                         db::pg::Params().add(first.id));
      ASSERT_TRUE(id && id->size() == 1);
      args = codec::dump(codec::Json{{"searchId", std::string(id->raw(0, 0))}});
    }
    auto tx = state->app_db.pool->begin();
    ASSERT_TRUE(tx);
    std::optional<db::pg::Transaction> blocker(std::move(*tx));
    ASSERT_TRUE(blocker->exec("LOCK TABLE " + c.locked + " IN " + c.mode + " MODE"));
    auto late = test_support::invoke(d, c.command, args);
    ASSERT_TRUE(someone_waits_for("relation")) << "the command is not waiting";

    switch_to(second);
    ASSERT_TRUE(blocker->commit());
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    shell::Reply r = late.get();
    if (c.answer_holds.empty()) {
      EXPECT_EQ(r.body, kSwitchedText);
    } else {
      EXPECT_TRUE(r.ok) << r.body;
      EXPECT_NE(r.body.find(c.answer_holds), std::string::npos) << r.body;
    }
    EXPECT_EQ(count_in(c.rows, first), c.in_first);
    EXPECT_EQ(count_in(c.rows, second), "0");
  }
}

// The same user switched to the second tenant elsewhere (another process on the database, or
// another tab): this process's checks never hear of it. A call whose page still shows the first
// tenant is refused with the switched text and does nothing in either tenant; the user's own
// commands (the organisation list, the switch) still answer, and a call stating the tenant now
// current, or none, acts in that one.
TEST_F(SwitchedTenantTest, ACallForATenantNoLongerCurrentDoesNothing) {
  const Tenant &first = tenant["t1"], &second = tenant["t2"];
  switch_to(first);
  ASSERT_TRUE(db::app_db::memberships::set_primary_tenant(*state->app_db.pool, user, second.id));
  auto call = [&](const std::string& command, const std::string& args, const Tenant& shown) {
    auto f = test_support::invoke(d, command, args, shown.id);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << command;
    return f.get();
  };
  auto listing = [&](const Tenant& shown) {
    shell::Reply r = call("storage_list_files", R"({"path":"/uploads"})", shown);
    EXPECT_TRUE(r.ok) << r.body;
    return r.body;
  };

  struct Case {
    std::string command, args;
    std::string rows;  // the count of what it would make, with the tenant's id as $1; empty: a file
  } refused[] = {
      {"claim_leads", R"({"leadIds":[8,9]})", "SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND lead_id IN (8, 9)"},
      {"create_saved_search", R"({"name":"stale-search","filters":{}})",
       "SELECT count(*) FROM saved_searches WHERE tenant_id = $1 AND name = 'stale-search'"},
      {"create_webhook", R"({"request":{"name":"stale-hook","url":"https://stale-hook.example/in","events":["lead_claimed"]}})",
       "SELECT count(*) FROM webhooks WHERE tenant_id = $1 AND name = 'stale-hook'"},
      {"storage_upload_file", R"({"path":"/uploads/stale-file.txt","data":[104,105],"contentType":"text/plain"})", ""},
      {"get_saved_searches", "{}", ""},
      {"get_claimed_leads", "{}", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    shell::Reply r = call(c.command, c.args, first);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, kSwitchedText);
    if (!c.rows.empty())
      for (const Tenant* t : {&first, &second}) EXPECT_EQ(count_in(c.rows, *t), "0") << t->tag;
  }
  EXPECT_EQ(listing(second).find("stale-file"), std::string::npos);

  // The user's own commands answer whatever the page shows.
  shell::Reply tenants = call("get_user_tenants", "{}", first);
  EXPECT_TRUE(tenants.ok) << tenants.body;
  for (const Tenant* t : {&first, &second}) EXPECT_NE(tenants.body.find(t->id), std::string::npos) << tenants.body;

  // A page showing the tenant now current, or stating none, acts in it.
  for (const std::optional<std::string>& shown : {std::optional(second.id), std::optional<std::string>()}) {
    const std::string name = shown ? "current-search" : "unstated-search";
    auto f = test_support::invoke(d, "create_saved_search", R"({"name":")" + name + R"(","filters":{}})", shown);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    shell::Reply r = f.get();
    EXPECT_TRUE(r.ok) << r.body;
    const std::string rows = "SELECT count(*) FROM saved_searches WHERE tenant_id = $1 AND name = '" + name + "'";
    EXPECT_EQ(count_in(rows, second), "1");
    EXPECT_EQ(count_in(rows, first), "0");
  }

  // The switch from the page of the earlier tenant answers, and that tenant is current again:
  // nothing of the refused calls is there either.
  shell::Reply back = call("switch_tenant", codec::dump(codec::Json{{"tenantId", first.id}}), first);
  EXPECT_TRUE(back.ok) << back.body;
  EXPECT_EQ(listing(first).find("stale-file"), std::string::npos);
  EXPECT_EQ(call("get_saved_searches", "{}", second).body, kSwitchedText);
  EXPECT_EQ(call("get_saved_searches", "{}", first).body.find("stale-search"), std::string::npos);
}

// A command reads its user once: storage_enable, held at its recount's write while the user
// switches, answers with the figures of the tenant it enabled (as PostgreSQL holds them), never
// with those of the tenant switched to.
TEST_F(SwitchedTenantTest, StorageEnableAnswersForTheTenantItBeganIn) {
  const Tenant &first = tenant["t1"], &second = tenant["t2"];
  switch_to(first);
  exec("UPDATE storage_usage SET used_bytes = 777777 WHERE tenant_id = $1", db::pg::Params().add(second.id));
  auto tx = state->app_db.pool->begin();
  ASSERT_TRUE(tx);
  std::optional<db::pg::Transaction> blocker(std::move(*tx));
  // Reads go through; the recount's write waits.
  ASSERT_TRUE(blocker->exec("LOCK TABLE storage_usage IN EXCLUSIVE MODE"));
  auto late = test_support::invoke(d, "storage_enable", "{}");
  ASSERT_TRUE(someone_waits_for("relation")) << "the command is not waiting";

  switch_to(second);
  ASSERT_TRUE(blocker->commit());
  ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
  shell::Reply r = late.get();
  ASSERT_TRUE(r.ok) << r.body;
  const auto status = codec::Json::parse(r.body);
  const std::string used = "SELECT used_bytes::text FROM storage_usage WHERE tenant_id = $1";
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(std::to_string(status["used_bytes"].get<std::int64_t>()), count_in(used, first)) << r.body;
  EXPECT_EQ(count_in(used, second), "777777");
}

}  // namespace
}  // namespace auth_test
