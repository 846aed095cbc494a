// An export held after its first write (a lock of the test on what it reads or writes next,
// or the store's answer to its upload held) when the process is asked to end, on each road (SIGTERM, SIGINT, the restart), and released
// once the exit has taken its event as lost: the close is still at work then (its record of
// the export's webhook waits behind a row lock of the test), so the export goes on inside the
// process and is refused before its next write. Its answer says what of it stands, as
// PostgreSQL and the disk read it.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <ranges>

#include "app/exit_fixture.h"
#include "db/leads_db/catalogue_fixture.h"
#include "support/scripted_store.h"

namespace exit_test {
namespace {

// A store that answers every request at once (an empty listing, no object found), but holds
// its answer to the upload of an export while it is closed.
class HeldStore {
 public:
  HeldStore()
      : store_([this](const test_support::ScriptedRequest& r) -> std::optional<std::string> {
          using test_support::ScriptedStore;
          if (r.method == "HEAD") return ScriptedStore::reply(404, "");
          if (r.method == "GET")
            return ScriptedStore::reply(200, "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>"
                                             "</ListBucketResult>");
          if (r.method == "PUT" && r.target.find("/exports/") != std::string::npos &&
              r.target.find(".csv") != std::string::npos) {
            std::unique_lock lock(m_);
            ++uploads_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
          }
          return ScriptedStore::reply(r.method == "DELETE" ? 204 : 200, "", "ETag: \"kv\"\r\n");
        }) {}
  ~HeldStore() { open(true); }

  std::vector<std::string> env() const {
    return {"SPACES_ENDPOINT=" + store_.endpoint(), "SPACES_REGION=us-east-1", "SPACES_BUCKET_NAME=kv-bucket",
            "SPACES_ACCESS_ID=kv-id", "SPACES_SECRET_KEY=kv-secret"};
  }
  void open(bool now) {
    std::lock_guard lock(m_);
    open_ = now;
    changed_.notify_all();
  }
  // Whether an upload of an export is held within 20 s.
  bool holds_an_upload() {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 20s, [this] { return uploads_ > 0 && !open_; });
  }
  // The last upload of an export: its key from "exports/" on, and its body.
  std::pair<std::string, std::string> last_upload() const {
    for (const auto& r : std::views::reverse(store_.requests())) {
      const auto at = r.target.find("exports/");
      if (r.method == "PUT" && at != std::string::npos)
        return {r.target.substr(at, r.target.find('?') == std::string::npos ? std::string::npos
                                                                            : r.target.find('?') - at),
                r.body};
    }
    return {};
  }
  void reset() {
    std::lock_guard lock(m_);
    uploads_ = 0;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool open_ = true;
  int uploads_ = 0;
  test_support::ScriptedStore store_;
};

class ExportStopped : public ExitEvents {
 protected:

  // A webhook for "lead_exported" whose row `lock` holds: the close's record of the export's
  // lost event waits for it. Call under ASSERT_NO_FATAL_FAILURE.
  void export_webhook_locked(RowLock& lock) {
    json request = {{"name", "Exports"}, {"url", receiver->url()}, {"secret", "exit-secret"}, {"events", {"lead_exported"}}};
    auto created = client->call("create_webhook", json{{"request", request}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    webhook_id = json::parse(created.body)["id"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(lock_webhook_rows(lock, {webhook_id}));
    auto pid = lock.tx->exec("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    lock_pid = std::string(pid->raw(0, 0));
  }

  // The ids of `n` catalogue leads whose defendants have a whole address, after the first
  // `skip` of them, joined by commas.
  static std::string catalogue_leads(std::size_t n, std::size_t skip = 0) {
    return PgServer::query_value(leads_fixture::catalogue().owner_url,
                                 fmt::format("SELECT string_agg(id::text, ',') FROM (SELECT l.id FROM leads l JOIN "
                                             "persons p ON p.id = l.defendant_id WHERE p.street IS NOT NULL AND "
                                             "p.city IS NOT NULL AND p.state IS NOT NULL AND p.zip IS NOT NULL "
                                             "ORDER BY l.id LIMIT {} OFFSET {}) l",
                                             n, skip))
        .value_or("");
  }

  // `n` catalogue leads (after the first `skip`) claimed by the signed-in user, enriched, and the
  // tenant given a Mailer ID; the claims' ids.
  json claimed(std::size_t n, std::size_t skip = 0) const {
    auto made = client->call("claim_leads", "{\"leadIds\":[" + catalogue_leads(n, skip) + "]}");
    EXPECT_EQ(made.status, 200) << made.body;
    json ids = json::array();
    for (const auto& c : json::parse(made.body, nullptr, false)) ids.push_back(c["id"]);
    EXPECT_EQ(ids.size(), n) << made.body;
    EXPECT_TRUE(PgServer::exec(app_url, "UPDATE claimed_leads SET enriched = true WHERE tenant_id = '" + tenant_id +
                                            "'; UPDATE tenants SET usps_mailer_id = '123456' WHERE id = '" +
                                            tenant_id + "'"));
    return ids;
  }

  std::string count(const std::string& sql) const {
    return PgServer::query_value(app_url, fmt::format(fmt::runtime(sql), fmt::arg("tenant", "'" + tenant_id + "'")))
        .value_or("?");
  }

};

TEST_F(ExportStopped, AnExportStoppedAfterItsFirstWriteSaysWhatStands) {
  const auto& catalogue = leads_fixture::catalogue();
  ASSERT_EQ(catalogue.error, "");
  leads_url = catalogue.reader_url;
  HeldStore store;
  process_env = store.env();

  // What PostgreSQL, the file and the store hold once the process ended.
  const auto claims = [this] { return count("SELECT count(*) FROM claimed_leads WHERE tenant_id = {tenant}"); };
  const auto marked = [this] {
    return count("SELECT count(*) FROM claimed_leads WHERE tenant_id = {tenant} AND exported");
  };
  const auto serials = [this] { return count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = {tenant}"); };
  const auto rows_of = [](const std::string& csv) {
    const auto lines = lines_of(csv);
    EXPECT_GT(lines.size(), 1u) << "no lead in the export";
    return lines.empty() ? 0 : lines.size() - 1;
  };
  const auto presort_args = [](const json& ids) {
    return json{{"claimedLeadIds", ids}, {"mailClass", "first-class"}, {"excludeNonDeliverable", false},
                {"ruleIds", nullptr}};
  };

  struct Case {
    const char* name;
    const char* lock;   // holds the export after its first write; none: the store holds its upload
    const char* table;  // the table it waits for
    std::size_t claims;  // made before the hold
    // Its call, given the path granted and the claims' ids.
    std::function<test_support::HttpReply(const std::string& path, const json& ids)> call;
    // The answer.
    std::function<std::string(const std::string& path)> expected;
  } cases[] = {
      {"export_leads_csv at its read of the rules, its 20 claims made", "LOCK TABLE export_rules IN ACCESS EXCLUSIVE MODE",
       "export_rules", 0,
       [this](const std::string& path, const json&) {
         return client->call("export_leads_csv", "{\"leadIds\":[" + catalogue_leads(20) + "],\"filePath\":" +
                                                     json(path).dump() + ",\"ruleIds\":null}");
       },
       [&](const std::string& path) {
         EXPECT_FALSE(std::filesystem::exists(path));
         return fmt::format("The export stopped when the application stopped: {} leads claimed; no file written.",
                            claims());
       }},
      {"export_claimed_leads_with_presort at its usage row, its serials taken and its file written",
       "LOCK TABLE usage_events IN ACCESS EXCLUSIVE MODE", "usage_events", 4,
       [&, this](const std::string& path, const json& ids) {
         auto args = presort_args(ids);
         args["filePath"] = path;
         return client->call("export_claimed_leads_with_presort", args.dump());
       },
       [&](const std::string& path) {
         EXPECT_EQ(marked(), "0");
         return fmt::format("The export stopped when the application stopped: {} leads written to {}, with {} barcode "
                            "serials taken; none marked exported.",
                            rows_of(test_support::read_text_file(path)), path, serials());
       }},
      {"export_claimed_leads_cloud at the store's answer to its upload", nullptr, "", 3,
       [this](const std::string&, const json& ids) {
         return client->call("export_claimed_leads_cloud", json{{"claimedLeadIds", ids}, {"ruleIds", nullptr}}.dump());
       },
       [&](const std::string&) {
         EXPECT_EQ(marked(), "0");
         const auto [key, body] = store.last_upload();
         return fmt::format("The export stopped when the application stopped: {} leads stored in {}; none marked "
                            "exported.",
                            rows_of(body), key);
       }},
      {"export_claimed_leads_cloud_with_presort at the store's answer to its upload, its serials taken", nullptr, "", 4,
       [&, this](const std::string&, const json& ids) {
         return client->call("export_claimed_leads_cloud_with_presort", presort_args(ids).dump());
       },
       [&](const std::string&) {
         EXPECT_EQ(marked(), "0");
         const auto [key, body] = store.last_upload();
         return fmt::format("The export stopped when the application stopped: {} leads stored in {}, with {} barcode "
                            "serials taken; none marked exported.",
                            rows_of(body), key, serials());
       }},
  };
  int run = 0;
  for (const Road& road : kRoads)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      ASSERT_NO_FATAL_FAILURE(launch());
      RowLock rows;
      ASSERT_NO_FATAL_FAILURE(export_webhook_locked(rows));
      std::string path;
      ASSERT_NO_FATAL_FAILURE(granted_path("export" + std::to_string(++run) + ".csv", path));
      if (!c.lock) {
        auto enabled = client->call("storage_enable", "{}");
        ASSERT_EQ(enabled.status, 200) << enabled.body;
      }

      const json ids = c.claims ? claimed(c.claims) : json::array();
      RowLock held;
      if (c.lock) {
        ASSERT_NO_FATAL_FAILURE(hold_lock(held, c.lock));
      } else {
        store.reset();
        store.open(false);
      }
      auto answer = std::async(std::launch::async, [&c, path, ids] { return c.call(path, ids); });
      if (c.lock) {
        ASSERT_TRUE(waits_for_lock_on(c.table)) << "the export does not wait after its first write\n" << log_text();
      } else {
        ASSERT_TRUE(store.holds_an_upload()) << "the export's upload does not reach the store\n" << log_text();
      }

      // Once the close is at work (the exit took the export's event as lost by then), the export
      // goes on and answers; then the close goes on.
      test_support::HttpReply reply;
      std::thread release([&] {
        EXPECT_TRUE(blocked_by_the_row_lock()) << "the close's record does not wait for the row lock";
        if (c.lock) {
          EXPECT_TRUE(held.tx->commit());
        } else {
          store.open(true);
        }
        if (answer.wait_for(20s) == std::future_status::ready) reply = answer.get();
        rows.tx.reset();
      });
      std::chrono::steady_clock::duration took{};
      ASSERT_NO_FATAL_FAILURE(end_by(road, took));
      release.join();
      if (road.restart) {
        EXPECT_TRUE(wait_ready(30s)) << "the restarted program does not answer on its port with its token";
      }

      EXPECT_EQ(reply.status, 400) << reply.body << "\n" << log_text();
      EXPECT_EQ(reply.body, json(c.expected(path)).dump());
      EXPECT_EQ(status_of(webhook_id), "failed");
    }
}

// A presorted export held before it takes its serials (at its read of the rules) beside an
// export held after its first write (its claims made), whose event the close records: the exit
// took both events by then, so the presorted export, released with the other, takes no serial,
// writes no file, and answers that the application is stopping.
TEST_F(ExportStopped, APresortedExportStoppedBeforeItsSerialsTakesNone) {
  const auto& catalogue = leads_fixture::catalogue();
  ASSERT_EQ(catalogue.error, "");
  leads_url = catalogue.reader_url;
  ASSERT_NO_FATAL_FAILURE(launch());
  RowLock rows;
  ASSERT_NO_FATAL_FAILURE(export_webhook_locked(rows));
  const json ids = claimed(4, 20);
  std::string file, presorted_file;
  ASSERT_NO_FATAL_FAILURE(granted_path("claimed.csv", file));
  ASSERT_NO_FATAL_FAILURE(granted_path("presorted.csv", presorted_file));

  RowLock rules;
  ASSERT_NO_FATAL_FAILURE(hold_lock(rules, "LOCK TABLE export_rules IN ACCESS EXCLUSIVE MODE"));
  auto first = std::async(std::launch::async, [&] {
    return client->call("export_leads_csv", "{\"leadIds\":[" + catalogue_leads(20) + "],\"filePath\":" +
                                                json(file).dump() + ",\"ruleIds\":null}");
  });
  ASSERT_TRUE(waits_for_lock_on("export_rules")) << log_text();
  auto presorted = std::async(std::launch::async, [&] {
    return client->call("export_claimed_leads_with_presort",
                        json{{"claimedLeadIds", ids}, {"filePath", presorted_file}, {"mailClass", "first-class"},
                             {"excludeNonDeliverable", false}, {"ruleIds", nullptr}}
                            .dump());
  });
  std::string waiting = "0";
  for (int i = 0; i < 400 && waiting != "2"; ++i) {
    waiting = PgServer::query_value(app_url, "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = "
                                             "'relation' AND relation = 'export_rules'::regclass")
                  .value_or("?");
    if (waiting != "2") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(waiting, "2") << "the presorted export does not wait at its read of the rules\n" << log_text();

  test_support::HttpReply first_reply, presorted_reply;
  std::thread release([&] {
    EXPECT_TRUE(blocked_by_the_row_lock()) << "the close's record does not wait for the row lock";
    EXPECT_TRUE(rules.tx->commit());
    if (first.wait_for(20s) == std::future_status::ready) first_reply = first.get();
    if (presorted.wait_for(20s) == std::future_status::ready) presorted_reply = presorted.get();
    rows.tx.reset();
  });
  std::chrono::steady_clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(end_by(kRoads[0], took));
  release.join();

  EXPECT_EQ(presorted_reply.body, R"("The application is stopping; please try again once it has restarted.")")
      << log_text();
  EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = {tenant}"), "0");
  EXPECT_FALSE(std::filesystem::exists(presorted_file));
  EXPECT_EQ(first_reply.body,
            json(fmt::format("The export stopped when the application stopped: {} leads claimed; no file written.",
                             count("SELECT count(*) - 4 FROM claimed_leads WHERE tenant_id = {tenant}")))
                .dump());
}

}  // namespace
}  // namespace exit_test
