// The lead export commands against PostgreSQL with the synthetic catalogue, a real gender.db,
// the fake AI service, loopback webhook receivers and the S3-API server: the claimed-lead CSV
// byte for byte, its progress, marks, usage and webhook, the path grant and the replace-only-
// when-complete rule, the cloud export's object, link, refusals and free-name search, and the
// catalogue export.
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "../../storage/s3_fixture.h"
#include "ai/client.h"
#include "ai/gender_memo.h"
#include "commands/common.h"
#include "commands/presort.h"
#include "core/uuid.h"
#include "export/lead_export.h"
#include "export_fixture.h"
#include "records/export_results.h"
#include "storage/operations/exports.h"
#include "support/scripted_store.h"
#include "support/discarding_receiver.h"
#include "support/webhook_receiver.h"
#include "support/invoke.h"

namespace {

using namespace export_fixture;
using test_support::WebhookReceiver;
using namespace std::chrono_literals;
using test_support::ScriptedStore;

// Column row of the claimed-lead CSV, 42 names with no line end, so a test can append rule columns
// such as ",Fee" before the newline. Later tests read cells by zero-based position in it: 29 is
// Predicted Gender, 30 Primary Charge and 31 Charge Codes. Moving a column here means changing
// those numbers too.
const std::string kBaseHeader =
    "Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court,Judge,Defendant Name,"
    "Defendant_First_Name,Defendant_Middle_Name,Defendant_Last_Name,Defendant_Suffix,Docket City,Docket State,"
    "Docket Zip,Street,City,State,Zip,Phone,Email,Validated Street,Validated City,Validated State,Validated Zip,"
    "Validated Zip4,Address Deliverable,Plaintiff Name,Predicted Gender,Primary Charge,Charge Codes,All Charges,"
    "Arresting Agency,Township,Next Hearing Date,Next Hearing Time,Claim Amount,Docket Sheet URL,"
    "Plaintiff Attorney,Enriched,Validated";

// `events` is the JSON array text stored in the row, for example ["lead_exported"], and decides
// which announcements the receiver gets. $5 fills both created_at and updated_at. The returned id
// lets a caller switch the row on or off later.
std::string add_webhook(const Member& m, const std::string& url, const std::string& events) {
  std::string id = core::random_uuid();
  exec("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, updated_at) "
       "VALUES ($1, $2, 'hook', $3, true, $4, $5, $5)",
       db::pg::Params().add(id).add(m.tenant_id).add(url).add(events).add(core::now_rfc3339()));
  return id;
}

// The expected event passes through the same records encoder as the real one and is parsed back,
// so both sides of a comparison are parsed JSON and the field names are not spelled out a second
// time here.
Json progress_event(std::uint64_t current, std::uint64_t total, std::string message, std::string step) {
  return Json::parse(codec::dump(records::encode(records::ExportProgress{current, total, std::move(message), std::move(step)})));
}

// Either order of the two data lines: the catalogue query fixes none.
void expect_two_lines(const std::string& file, const std::string& header, const std::string& a, const std::string& b) {
  // The whole file is compared rather than searched, so a stray byte, a third line or a missing
  // line end fails as well.
  EXPECT_TRUE(file == header + a + b || file == header + b + a) << file;
}

class ClaimedExport : public ExportTest {};

// Four ids are sent and two leads come out: `a` is given twice and `foreign` belongs to another
// tenant. The count in the answer, the lines, the marks and the webhook must all show 2, while the
// first progress event still shows 4.
TEST_F(ClaimedExport, WritesTheCsvByteForByteThenMarksCountsAndAnnounces) {
  constexpr std::int64_t base = 820000;
  add_export_leads(base);
  auto m = add_member();
  auto other = add_member();
  const auto a = claim(m, base + 1, true, true), b = claim(m, base + 2, false, false);
  const auto foreign = claim(other, base + 1, true, true);
  // The rule name has blanks around it and a comma inside. The CSV header shows it trimmed and
  // quoted, as "Fee, Total", whereas the webhook's custom_fields keep the name exactly as stored,
  // blanks included. Both forms are checked below.
  add_rule(m, " Fee, Total ", R"({"type":"set_value","value":"1,5"})", 1);
  add_rule(m, "Sex", R"({"type":"copy_field","source_field":"predicted_gender"})", 2);
  // A disabled rule: with ruleIds null the export takes the enabled ones, so no "Off" column may
  // appear in the header or in custom_fields.
  add_rule(m, "Off", R"({"type":"set_value","value":"x"})", 3, false);
  WebhookReceiver hook, other_event;
  ASSERT_EQ(hook.error() + other_event.error(), "");
  add_webhook(m, hook.url(), R"(["lead_exported"])");
  add_webhook(m, other_event.url(), R"(["lead_claimed"])");
  sign_in(m);
  const auto path = granted("claimed.csv");
  // The path already holds a file, so the byte comparison further down also shows that the old
  // content is replaced and not appended to.
  write_file(path, "old content\n");

  auto result = ok("export_claimed_leads_csv",
                   codec::dump(args({{"claimedLeadIds", Json::array({a, b, a, foreign})},
                                     {"filePath", path.string()},
                                     {"ruleIds", nullptr}})));
  // Comparing the dumped text instead of the values also fixes the member order of the answer,
  // file_path before count.
  EXPECT_EQ(codec::dump(result), codec::dump(args({{"file_path", path.string()}, {"count", 2}})));

  const std::string file = read_file(path);
  expect_two_lines(file, kBaseHeader + ",\"Fee, Total\",Sex\n", line_a(base, {"\"1,5\"", "F"}),
                   line_b(base, {"\"1,5\"", "M"}));

  // Progress: the first total counts the ids as sent; the per-lead events carry positions.
  auto events = progress();
  // Three stage events and one event per exported lead. The total falls from 4 ids sent to 2 leads
  // found after the first event.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], progress_event(0, 4, "Fetching lead records...", "fetching"));
  EXPECT_EQ(events[1], progress_event(0, 2, "Fetching charges and details...", "fetching"));
  EXPECT_EQ(events[2], progress_event(0, 2, "Predicting genders...", "gender"));
  // The order of the two leads is open, so it is read from the file and then used to pick the
  // matching events and webhook records. With A first, event 3 is Jane at position 1 of 2; with B
  // first, event 3 is SMITH at position 1 and Jane moves to event 4.
  const bool a_first = file.find(fmt::format("CP-EX-{}", base + 1)) < file.find(fmt::format("CP-EX-{}", base + 2));
  EXPECT_EQ(events[a_first ? 3 : 4], progress_event(a_first ? 1 : 2, 2, "Predicting gender: Jane", "gender"));
  EXPECT_EQ(events[a_first ? 4 : 3], progress_event(a_first ? 2 : 1, 2, "Predicting gender: SMITH", "gender"));

  // Both requested claims of the tenant are marked; the other tenant's claim is not.
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported AND exported_at IS NOT NULL",
                     m.tenant_id), "2");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", other.tenant_id), "0");
  // Usage is one row with quantity 1 for the whole export, although two leads were written.
  // string_agg would show a second row after a ";", so the comparison also rules out double
  // counting.
  EXPECT_EQ(count_of("SELECT string_agg(event_type || ':' || quantity || ':' || user_id, ';') FROM usage_events "
                     "WHERE tenant_id = $1", m.tenant_id), "export:1:" + m.user_id);

  // The announcement arrives on its own time, so the test waits for it before looking. The second
  // receiver subscribed to another event and must stay at zero.
  ASSERT_TRUE(hook.wait_for(1, 5s));
  EXPECT_EQ(hook.count(), 1u);
  EXPECT_EQ(other_event.count(), 0u);
  auto body = Json::parse(hook.requests().back().body);
  EXPECT_EQ(body["event"], "lead_exported");
  EXPECT_EQ(body["tenant_id"], m.tenant_id);
  auto data = body["data"];
  EXPECT_EQ(data["count"], 2);
  EXPECT_EQ(data["file_path"], path.string());
  EXPECT_EQ(data["user_id"], m.user_id);
  ASSERT_EQ(data["leads"].size(), 2u);
  auto rec_a = data["leads"][a_first ? 0 : 1], rec_b = data["leads"][a_first ? 1 : 0];
  EXPECT_EQ(rec_a["court_office"], "Court of Common Pleas");
  EXPECT_EQ(rec_a["defendant_name"], "Jane Doe");
  EXPECT_EQ(rec_a["defendant_zip"], "16501-1234");  // whole, unlike the Zip cell
  EXPECT_EQ(rec_a["primary_charge"], "Burglary (lead)");
  EXPECT_EQ(rec_a["plaintiff_phone"], nullptr);
  // Compared as text, which pins the order of the two custom fields to the rules' order as well as
  // the untrimmed name.
  EXPECT_EQ(codec::dump(rec_a["custom_fields"]), R"({" Fee, Total ":"1,5","Sex":"F"})");
  EXPECT_EQ(rec_b["defendant_street"], nullptr);  // not enriched
  EXPECT_EQ(rec_b["defendant_name"], "  SMITH JONES ");
  EXPECT_EQ(rec_b["plaintiff_name"], nullptr);
  // The dumped text is compared so that the amount has to travel as the number 99.95, neither as a
  // string nor with extra digits from a conversion.
  EXPECT_EQ(codec::dump(rec_b["claim_amount"]), "99.95");
}

TEST_F(ClaimedExport, RuleChoiceAndIdsThatFindNothing) {
  constexpr std::int64_t base = 820100;
  add_export_leads(base);
  auto m = add_member();
  auto other = add_member();
  const auto a = claim(m, base + 1, true, true);
  const auto foreign = claim(other, base + 2, false, false);
  const auto fee = add_rule(m, "Fee", R"({"type":"set_value","value":"9"})", 1);
  const auto off = add_rule(m, "Off", R"({"type":"set_value","value":"x"})", 2, false);
  sign_in(m);
  const auto path = granted("rules.csv");
  // The four ways to choose rules. An empty list means no rule columns, a disabled rule stays out
  // even when named, a mixed list keeps just the enabled one, and null stands for the enabled
  // rules of the tenant.
  struct Case {
    Json rule_ids;
    std::string header_tail;
  } cases[] = {{Json::array(), ""}, {Json::array({off}), ""}, {Json::array({off, fee}), ",Fee"}, {nullptr, ",Fee"}};
  for (const auto& c : cases) {
    granted("rules.csv");  // one dialog per export
    ok("export_claimed_leads_csv", codec::dump(args({{"claimedLeadIds", Json::array({a})},
                                                     {"filePath", path.string()},
                                                     {"ruleIds", c.rule_ids}})));
    const auto file = read_file(path);
    EXPECT_EQ(file.substr(0, file.find('\n')), kBaseHeader + c.header_tail) << codec::dump(c.rule_ids);
  }
  // Takes away the events gathered by the four exports above, so that the check after the refused
  // call counts that call's events alone.
  progress();

  // Another tenant's claim only: one event, then "No leads found"; the file stays as it was.
  granted("rules.csv");
  // The file still holds the last successful export. The refused call below has a fresh grant for
  // this path, so an unchanged file shows that finding no lead stops the export before it writes.
  const auto before = read_file(path);
  EXPECT_EQ(error("export_claimed_leads_csv",
                  codec::dump(args({{"claimedLeadIds", Json::array({foreign, "no-such-id"})},
                                    {"filePath", path.string()}}))),
            "No leads found");
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], progress_event(0, 2, "Fetching lead records...", "fetching"));
  EXPECT_EQ(read_file(path), before);

  // Empty ids: no event, no file; signed out: "Not authenticated" first.
  const auto fresh = granted("never.csv");
  EXPECT_EQ(error("export_claimed_leads_csv",
                  codec::dump(args({{"claimedLeadIds", Json::array()}, {"filePath", fresh.string()}}))),
            "No leads to export");
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // The ids are still empty on the signed-out call, so two refusals would apply. Getting "Not
  // authenticated" shows that the session is checked before the list.
  sign_out();
  EXPECT_EQ(error("export_claimed_leads_csv",
                  codec::dump(args({{"claimedLeadIds", Json::array()}, {"filePath", fresh.string()}}))),
            "Not authenticated");
}

TEST_F(ClaimedExport, WritesOnlyGrantedPathsAndNeverHalfAFile) {
  constexpr std::int64_t base = 820200;
  add_export_leads(base);
  auto m = add_member();
  const auto a = claim(m, base + 1, true, true);
  sign_in(m);

  // A path no save dialog returned is refused before anything happens.
  const auto stranger = dir / "stranger.csv";
  // The file exists and could be written, so the refusal can come from the absent grant alone. The
  // unchanged text, the empty progress and the zero marks show that it comes before any other
  // step.
  write_file(stranger, "keep me\n");
  EXPECT_EQ(error("export_claimed_leads_csv",
                  codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"filePath", stranger.string()}}))),
            "The file " + stranger.string() + " was not chosen in a save dialog");
  EXPECT_EQ(read_file(stranger), "keep me\n");
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");

  // A write that fails half-way (the process may not grow a file past 600 bytes) leaves the
  // existing file as it was, marks nothing and records no usage.
  const auto path = granted("existing.csv");
  write_file(path, "previous export\n");
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the test
  // process. The old limit is kept because it applies to the whole process and must be put back
  // straight after the call, before any check runs.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The header takes 543 bytes and its line end one more, so 600 lets the header through and cuts
  // the write off 56 bytes into the data line. Lowering just the soft limit lets an unprivileged
  // process raise it again. A longer header would move the point of failure.
  small.rlim_cur = 600;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = d.call("export_claimed_leads_csv",
                  codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"filePath", path.string()}})));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(r.ok) << r.body;
  EXPECT_EQ(read_file(path), "previous export\n");
  // A half-written file left in the directory would make this four.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);  // gender.db, stranger, existing
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM usage_events WHERE tenant_id = $1", m.tenant_id), "0");

  // The same path again, its grant given back by the failed write, with room: replaced whole.
  ok("export_claimed_leads_csv", codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"filePath", path.string()}})));
  // An exact comparison, so nothing from the failed attempt may show up in the second file. The
  // empty list passed to line_a stands for no rule columns.
  EXPECT_EQ(read_file(path), kBaseHeader + "\n" + line_a(base, {}));
}

TEST_F(ClaimedExport, UnreachableAiLeavesTheGenderEmpty) {
  constexpr std::int64_t base = 820300;
  add_export_leads(base);
  auto m = add_member();
  const auto b = claim(m, base + 2, false, false);
  ::setenv("AI_API_URL", "http://127.0.0.1:1/v1/chat/completions", 1);
  sign_in(m);
  const auto path = granted("no_ai.csv");
  ok("export_claimed_leads_csv", codec::dump(args({{"claimedLeadIds", Json::array({b})}, {"filePath", path.string()}})));
  auto no_gender = line_b(base, {});
  // The usual line for B carries the M that the fake AI service gives. Nothing listens on port 1,
  // so the expected line is the same one with that cell emptied: ",M," becomes ",,". The other
  // cells and the export itself must not suffer from the failed request.
  no_gender.replace(no_gender.find(",M,"), 3, ",,");
  EXPECT_EQ(read_file(path), kBaseHeader + "\n" + no_gender);
}

TEST_F(ClaimedExport, AFailedMarkKeepsTheCompleteFileAndTheAnswer) {
  constexpr std::int64_t base = 820700;
  add_export_leads(base);
  auto m = add_member();
  const auto a = claim(m, base + 1, true, true);
  // The trigger refuses the update that sets `exported`, and for this tenant alone, so rows of
  // other tests are not affected. The function stays in the database when the test ends, and OR
  // REPLACE lets a later run on the same database define it again with its own tenant id.
  exec("CREATE OR REPLACE FUNCTION kv_refuse_export() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.exported AND NEW.tenant_id = '" + m.tenant_id + "' THEN RAISE EXCEPTION 'marking refused'; END IF; "
       "RETURN NEW; END $$");
  exec("CREATE TRIGGER kv_refuse_export BEFORE UPDATE ON claimed_leads FOR EACH ROW EXECUTE FUNCTION kv_refuse_export()");
  sign_in(m);
  const auto path = granted("unmarked.csv");
  // The failed marking is not part of the answer, which is a success with count 1. The text
  // written to stderr is where it shows, so stderr is captured around the call.
  testing::internal::CaptureStderr();
  auto result = ok("export_claimed_leads_csv",
                   codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"filePath", path.string()}})));
  const auto err = testing::internal::GetCapturedStderr();
  // Dropped before the first check, so that a failing check cannot leave later exports of the
  // tests facing the trigger.
  exec("DROP TRIGGER kv_refuse_export ON claimed_leads");
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(read_file(path), kBaseHeader + "\n" + line_a(base, {}));
  EXPECT_NE(err.find("[Export] Failed to mark leads as exported: "), std::string::npos) << err;
  EXPECT_NE(err.find("marking refused"), std::string::npos) << err;
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");
}

class CloudExport : public ExportTest {
 protected:
  // Without the shared S3 server the assertion ends SetUp, and googletest then skips the test
  // body. The settings are exported again after a test because one of them points SPACES_ENDPOINT
  // at a scripted store that does not outlive it.
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_NE(s3_fixture::server(), nullptr);
  }
  void TearDown() override {
    s3_fixture::server()->export_settings();
    ExportTest::TearDown();
  }
  // Adds a user to a tenant that exists already, unlike add_member(), which takes no tenant. This
  // way an admin and a viewer can share one tenant and differ in their role alone. The subject is
  // mapped to the user id for the sign-in.
  Member add_person(const std::string& tenant_id, const std::string& role) {
    Member p;
    p.tenant_id = tenant_id;
    p.user_id = users_fixture::add_user({.tenant_id = tenant_id, .role = role});
    p.subject = "auth0|" + p.user_id;
    users_fixture::add_mapping(p.subject, "user", p.user_id);
    return p;
  }
};

// The same request is sent three times: before storage is enabled, as a viewer without write
// permission, and as the admin. The first two must leave no mark and no usage row, so the totals
// after the third belong to it alone.
TEST_F(CloudExport, StoresTheCsvWithALinkAndRefusesWithTheExactTexts) {
  constexpr std::int64_t base = 820400;
  add_export_leads(base);
  const auto tenant = users_fixture::add_tenant();
  auto admin = add_person(tenant, "admin"), viewer = add_person(tenant, "viewer");
  const auto a = claim(admin, base + 1, true, true);
  WebhookReceiver hook;
  ASSERT_EQ(hook.error(), "");
  add_webhook(admin, hook.url(), R"(["lead_exported"])");
  const auto call = codec::dump(args({{"claimedLeadIds", Json::array({a})}, {"ruleIds", Json::array()}}));

  // No storage settings: the data is gathered, then the upload refuses; nothing is marked.
  sign_in(admin);
  EXPECT_EQ(error("export_claimed_leads_cloud", call),
            "Failed to upload to cloud storage: ConfigError(\"Storage not enabled for this tenant\")");
  // Three stage events and one for the single lead: the refusal comes from the upload step, after
  // the leads were read and their genders predicted.
  EXPECT_EQ(progress().size(), 4u);
  ok("storage_enable", "{}");

  sign_in(viewer);
  // The object name holds the time of the call in two forms, so it is matched by pattern. The
  // refusal names the full object path including "exports/".
  const auto refused = error("export_claimed_leads_cloud", call);
  EXPECT_TRUE(std::regex_match(refused, std::regex(
      "Failed to upload to cloud storage: PermissionDenied\\(\"User does not have write permission for "
      "exports/\\d{8}_\\d{6}_claimed_leads_export_\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.csv\"\\)")))
      << refused;
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", tenant), "0");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM usage_events WHERE tenant_id = $1", tenant), "0");

  sign_in(admin);
  auto result = ok("export_claimed_leads_cloud", call);
  const std::string cloud_path = result["cloud_path"], link = result["download_url"];
  EXPECT_TRUE(std::regex_match(cloud_path, std::regex(
      "exports/\\d{8}_\\d{6}_claimed_leads_export_\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.csv")))
      << cloud_path;
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(codec::dump(result), codec::dump(args({{"cloud_path", cloud_path}, {"download_url", link}, {"count", 1}})));
  // The link is fetched as a receiver would do it, and the body must be the same bytes that the
  // file export writes for this lead without rules.
  auto [status, body] = s3_fixture::fetch(link);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kBaseHeader + "\n" + line_a(base, {}));
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", tenant), "1");
  // The cloud export has its own event type. A single entry here also shows that the two refused
  // calls above were not counted.
  EXPECT_EQ(count_of("SELECT string_agg(event_type || ':' || quantity, ';') FROM usage_events WHERE tenant_id = $1",
                     tenant), "export_cloud:1");
  ASSERT_TRUE(hook.wait_for(1, 5s));
  // For a cloud export the webhook's file_path carries the download link, not the object's path in
  // the store.
  EXPECT_EQ(Json::parse(hook.requests().back().body)["data"]["file_path"], link);
}

TEST_F(CloudExport, TwoExportsInOneSecondGetDistinctNames) {
  constexpr std::int64_t base = 820500;
  add_export_leads(base);
  const auto tenant = users_fixture::add_tenant();
  auto admin = add_person(tenant, "admin");
  const auto a = claim(admin, base + 2, false, false);
  sign_in(admin);
  ok("storage_enable", "{}");
  const auto call = codec::dump(args({{"claimedLeadIds", Json::array({a})}}));
  // The name without its "_N" suffix, which the second of two exports in one second gets.
  const std::regex named(R"(^(.*T\d\d-\d\d-\d\d)(_\d+)?\.csv$)");
  // Retried when the two calls straddle a second boundary.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Both calls ask for the same claim with nothing changed in between, so if they fall in one
    // second they differ in nothing but the name they get.
    auto first = ok("export_claimed_leads_cloud", call);
    auto second = ok("export_claimed_leads_cloud", call);
    const std::string p1 = first["cloud_path"], p2 = second["cloud_path"];
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_match(p1, m1, named)) << p1;
    ASSERT_TRUE(std::regex_match(p2, m2, named)) << p2;
    // Group 1 is the name up to the seconds, both time stamps included. If it differs, a second
    // boundary lay between the calls and the pair says nothing about suffixes.
    if (m1[1] != m2[1]) continue;
    // An earlier attempt in the same second may have taken the plain name and some suffixes.
    auto number = [](const std::ssub_match& suffix) { return suffix.matched ? std::stoi(suffix.str().substr(1)) : 1; };
    // A plain name counts as 1 and "_2" as 2. If attempt one ended with a plain name in second 11
    // and attempt two also runs in second 11, its names end in _2 and _3, and 3 = 2 + 1 still
    // holds.
    EXPECT_EQ(number(m2[2]), number(m1[2]) + 1) << p1 << " then " << p2;
    // Equal contents behind two different links: the second export must not have changed or
    // replaced the first object in a way that shows.
    EXPECT_EQ(s3_fixture::fetch(second["download_url"]).second, s3_fixture::fetch(first["download_url"]).second);
    return;
  }
  ADD_FAILURE() << "no two exports in the same second";
}

TEST_F(CloudExport, AStoreThatTakesEveryNameOrRefusesGetsAnAnswer) {
  // A fresh range of lead ids, since the cases below need their own leads in the shared catalogue.
  const auto base = fresh_base();
  add_export_leads(base);
  const auto tenant = users_fixture::add_tenant();
  auto admin = add_person(tenant, "admin");
  const auto a = claim(admin, base + 1, false, false);
  sign_in(admin);
  ok("storage_enable", "{}");
  const auto call = codec::dump(args({{"claimedLeadIds", Json::array({a})}}));
  const std::string name = R"(\d{8}_\d{6}_claimed_leads_export_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv)";
  // The reply to a HEAD request for an object that exists: status 200 and a length, with no body
  // after the blank line, as HTTP requires for HEAD.
  const std::string taken = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // The refusal gives the plain name, without the "exports/" directory and without a "_N" suffix,
  // even though the search tried other names after it.
  const std::regex every_name_taken("Failed to upload to cloud storage: AlreadyExists\\(\"" + name + "\"\\)");
  struct Case {
    const char* what;
    std::string head_reply;  // to every HEAD; any other request is taken
    std::regex answer;
    // A refusal by the store must be logged with its HTTP status because the answer says just
    // "service error". Running out of names is already told in full by the answer, so nothing may
    // be logged for it.
    std::string logged;  // "" for nothing logged
    // Each HEAD answered this late, and the search's time bound, when set.
    std::chrono::milliseconds head_delay{0};
    std::optional<std::chrono::milliseconds> search_time{};
    std::chrono::seconds within{60};
  } cases[] = {
      {"every name in exports/ is taken", taken, every_name_taken, ""},
      {"the store refuses", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       std::regex(R"(Failed to upload to cloud storage: ApiError\("service error"\))"),
       "[storage] export_claimed_leads_cloud: Storage error: service error (ServiceError(HTTP 403"},
      // 1000 such HEADs take 100 s: the time bound ends the search long before.
      {"every name is taken, each HEAD answered after 100 ms", taken, every_name_taken, "", 100ms, 2s, 30s},
  };
  // The time bound is shared by the whole process. A destructor puts it back on every way out of
  // the test, including an ASSERT that returns in the middle of a case.
  struct SearchTime {
    ~SearchTime() { storage::operations::exports::set_name_search_time(storage::operations::exports::kNameSearchTime); }
  } restored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.search_time) storage::operations::exports::set_name_search_time(*c.search_time);
    // Says 200 to anything but a HEAD. An upload would therefore succeed if the export sent one,
    // and the loop over the received requests below would catch it.
    ScriptedStore store([&](const test_support::ScriptedRequest& r) -> std::optional<test_support::ScriptedReply> {
      std::this_thread::sleep_for(c.head_delay);
      if (r.method == "HEAD") return c.head_reply;
      return ScriptedStore::reply(200, "");
    });
    ::setenv("SPACES_ENDPOINT", store.endpoint().c_str(), 1);
    testing::internal::CaptureStderr();
    // Started in the background so that the wait has an end: a search that does not stop shows up
    // as a failed check with the number of requests sent, not as a test that hangs at the call.
    auto reply = test_support::invoke(d, "export_claimed_leads_cloud", call);
    const bool answered = reply.wait_for(c.within) == std::future_status::ready;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << store.requests().size() << " requests sent";
    auto r = reply.get();
    ASSERT_FALSE(r.ok) << r.body;
    const std::string text = Json::parse(r.body).get<std::string>();
    EXPECT_TRUE(std::regex_match(text, c.answer)) << text;
    // The README's bound: at most 1000 names are tried, and nothing is stored.
    std::size_t heads = 0;
    // The export may look for names but must not store anything, so a request with any other
    // method fails the test.
    for (const auto& sent : store.requests()) {
      heads += sent.method == "HEAD";
      EXPECT_EQ(sent.method, "HEAD");
    }
    EXPECT_LE(heads, 1000u);
    // Here the time bound has to end the search, not the cap on names. Sent one after another with
    // 100 ms for each reply, about 20 HEADs fit into the 2 s.
    if (c.search_time) {
      EXPECT_LT(heads, 1000u);
    }
    if (c.logged.empty()) EXPECT_EQ(log.find("[storage]"), std::string::npos) << log;
    else EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", tenant), "0");
}

// Two leads whose texts need escaping in JSON: quotes, backslashes, every kind of control
// character, non-ASCII letters, a character beyond the BMP and the line separators JSON leaves
// as they are. Lead base + 1 has a hearing, charges and a plaintiff; base + 2 almost nothing.
void add_escaping_leads(std::int64_t base) {
  const std::string odd = R"(E'q"uo\\te\\\\ \001\037\t\n\r\b\f\177 é 中 😀 \u2028\u2029 </x>')";
  // Person ids derive from lead ids: lead L has defendant 2L and, where there is one, plaintiff 2L
  // + 1. For base + 1 and base + 2 that gives 2·base + 2, + 3 and + 4, so neighbouring leads do
  // not collide.
  catalogue_exec(fmt::format(
      "INSERT INTO persons (id, given_name, surname, is_organization, phone, email, street, city, state, zip, "
      "docket_city, docket_state, docket_zip) VALUES "
      "({a} * 2, {odd}, 'Ölund\\\\', false, {odd}, 'x@y.test', {odd}, 'Érié', 'PA', '16501-1234', {odd}, 'PA', "
      "'16501'), ({a} * 2 + 1, NULL, {odd}, true, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "({b} * 2, '', {odd}, false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);\n"
      "INSERT INTO leads (id, docket_number, case_caption, case_type, case_status, filing_date, county, court_office, "
      "docket_sheet_url, court_summary_url, defendant_id, plaintiff_id, primary_charge, claim_amount, phase1_status) "
      "VALUES ({a}, 'CP-ESC-{a} ' || {odd}, {odd}, 'Criminal', {odd}, '2024-02-03', {odd}, 'Court ' || {odd}, "
      "'https://x.test/a?b=\"1\"', {odd}, {a} * 2, {a} * 2 + 1, {odd}, 1234.5, 'complete'), "
      "({b}, 'CP-ESC-{b}', NULL, NULL, NULL, NULL, 'Erie', 'Municipal Court', NULL, NULL, {b} * 2, NULL, NULL, "
      "NULL, 'complete');\n"
      "INSERT INTO calendar_events (id, lead_id, event_type, event_date, event_time) VALUES "
      "({a}, {a}, {odd}, '2024-05-01', '09:30 AM');\n",
      fmt::arg("a", base + 1), fmt::arg("b", base + 2), fmt::arg("odd", odd)));
}

// The catalogue's own JSON of the leads' records in lead id order, contact fields only for
// `enriched_id`.
Json catalogue_records(std::int64_t base, std::int64_t enriched_id) {
  // Expected records are built by PostgreSQL itself, so the export's own escaping is checked
  // against a second encoder. The float8 cast makes the amount a plain number. concat_ws skips
  // NULL but not '', so the second defendant's name begins with a blank. An `enriched_id` that
  // matches no lead, such as 0, leaves the contact fields null.
  auto rows = leads_fixture::catalogue().db.pool->exec(fmt::format(
      R"SQL(SELECT json_agg(json_build_object(
  'id', l.id, 'docket_number', l.docket_number, 'case_caption', l.case_caption, 'case_type', l.case_type,
  'case_status', l.case_status, 'filing_date', l.filing_date, 'county', l.county, 'court_office', l.court_office,
  'next_hearing_date', nh.event_date, 'next_hearing_time', nh.event_time, 'next_hearing_type', nh.event_type,
  'primary_charge', l.primary_charge, 'claim_amount', l.claim_amount::float8,
  'defendant_name', NULLIF(concat_ws(' ', d.given_name, d.surname), ''),
  'defendant_street', CASE WHEN l.id = {e} THEN d.street END, 'defendant_city', CASE WHEN l.id = {e} THEN d.city END,
  'defendant_state', CASE WHEN l.id = {e} THEN d.state END, 'defendant_zip', CASE WHEN l.id = {e} THEN d.zip END,
  'defendant_phone', CASE WHEN l.id = {e} THEN d.phone END, 'defendant_email', CASE WHEN l.id = {e} THEN d.email END,
  'defendant_docket_city', d.docket_city, 'defendant_docket_state', d.docket_state, 'defendant_docket_zip', d.docket_zip,
  'plaintiff_name', NULLIF(concat_ws(' ', p.given_name, p.surname), ''), 'plaintiff_phone', NULL,
  'plaintiff_email', NULL, 'docket_sheet_url', l.docket_sheet_url, 'court_summary_url', l.court_summary_url)
  ORDER BY l.id)
FROM leads l
LEFT JOIN LATERAL (SELECT event_date, event_time, event_type FROM calendar_events ce WHERE ce.lead_id = l.id
                   ORDER BY event_date DESC NULLS LAST LIMIT 1) nh ON true
LEFT JOIN persons d ON l.defendant_id = d.id
LEFT JOIN persons p ON l.plaintiff_id = p.id
WHERE l.id IN ({a}, {b}))SQL",
      fmt::arg("a", base + 1), fmt::arg("b", base + 2), fmt::arg("e", enriched_id)));
  // A failed query is reported here and yields an empty value, so the comparison in the caller
  // fails too instead of passing by accident.
  EXPECT_TRUE(rows) << rows.error().text();
  return rows ? Json::parse(rows->opt_text(0, 0).value_or(std::nullopt).value_or("null")) : Json();
}

// The data record a receiver gets, with its leads in lead id order.
Json received_data(const WebhookReceiver& hook, const Member& m) {
  auto body = Json::parse(hook.requests().back().body);
  EXPECT_EQ(body["event"], "lead_exported");
  EXPECT_EQ(body["tenant_id"], m.tenant_id);
  // The keys are gathered in the order they arrived, which pins the order of the envelope's
  // members as well as their number.
  EXPECT_EQ(std::vector<std::string>({"event", "timestamp", "tenant_id", "data"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : body.items()) keys.push_back(k);
              return keys;
            }());
  auto data = body["data"];
  // The export does not fix the order of the leads, so they are sorted by id to line up with
  // catalogue_records(), which orders by l.id.
  std::sort(data["leads"].begin(), data["leads"].end(),
            [](const Json& x, const Json& y) { return x["id"].get<std::int64_t>() < y["id"].get<std::int64_t>(); });
  return data;
}

TEST_F(ClaimedExport, TheEnvelopeCarriesEachLeadAsTheCatalogueHoldsIt) {
  const std::int64_t base = fresh_base();
  add_escaping_leads(base);
  WebhookReceiver hook;
  ASSERT_EQ(hook.error(), "");
  // Quotes, a backslash, a line end, a control byte and UTF-8 letters in both the rule's name and
  // its value. The name becomes a JSON key, so keys are tested for escaping as well as values.
  const std::string column = "No\"te\\ \xc3\xa9\n", custom = "v\"al\\ \x01 \xe4\xb8\xad";
  struct Case {
    std::string command;
    bool enriched;  // the first lead's claim is enriched and the export shows contact fields
  } cases[] = {{"export_claimed_leads_csv", true}, {"export_leads_csv", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto m = add_member();
    add_rule(m, column, Json({{"type", "set_value"}, {"value", custom}}).dump(), 1);
    add_webhook(m, hook.url(), R"(["lead_exported"])");
    sign_in(m);
    const auto path = granted("escaping.csv");
    // One receiver serves both cases, so the wait below is for one request more than it has now.
    // Waiting for a fixed count of 1 would be met at once in the second case by the first case's
    // request.
    const auto before = hook.count();
    if (c.command == "export_leads_csv") {
      ok(c.command, codec::dump(args({{"leadIds", Json::array({base + 1, base + 2})}, {"filePath", path.string()}})));
    } else {
      const auto a = claim(m, base + 1, true, false), b = claim(m, base + 2, false, false);
      ok(c.command, codec::dump(args({{"claimedLeadIds", Json::array({a, b})}, {"filePath", path.string()},
                                      {"ruleIds", nullptr}})));
    }
    ASSERT_TRUE(hook.wait_for(before + 1, 5s));
    // The expected contact fields follow the case: shown for base + 1 when its claim is enriched,
    // and null for both leads in the catalogue export, where 0 matches no lead.
    Json leads = catalogue_records(base, c.enriched ? base + 1 : 0);
    for (auto& lead : leads) lead["custom_fields"] = Json{{column, custom}};
    const Json expected = {{"leads", leads},
                           {"count", 2},
                           {"file_path", path.string()},
                           {"user_id", m.user_id}};
    EXPECT_EQ(received_data(hook, m), expected);
  }
}

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  // Lines look like "VmRSS:   1234 kB". stoull skips the leading blanks and stops at the unit, and
  // the factor 1024 turns the figure into bytes. A field that is not there gives 0, which the
  // caller must rule out before it subtracts.
  std::istringstream in(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

TEST_F(ClaimedExport, ALargeExportHoldsItsEnvelopeOnceAndNoTreeOfIt) {
  // 20,000 enriched claims, every defendant a Jane that gender.db knows; the receiver is a
  // process of its own, so this process's peak is the export's and the delivery's.
  constexpr int kLeads = 20'000;
  // The leads take the ids from 30,000,001 to 30,020,000, far above the ranges the other tests
  // name. The inserts skip rows that exist, so the test can run again on the same catalogue.
  constexpr std::int64_t base = 30'000'000;
  catalogue_exec(fmt::format(
      "INSERT INTO persons (id, given_name, middle_name, surname, is_organization, phone, email, street, city, state, "
      "zip, docket_city, docket_state, docket_zip) SELECT {b} * 2 + g, 'Jane', 'Q', 'Doe-' || g, false, '555-0101', "
      "'jane' || g || '@example.test', g || ' Elm Street', 'Erie', 'PA', '16501-1234', 'Erie', 'PA', '16501' "
      "FROM generate_series(1, {n}) g ON CONFLICT DO NOTHING;\n"
      "INSERT INTO leads (id, docket_number, case_caption, case_type, case_status, filing_date, county, court_office, "
      "docket_sheet_url, court_summary_url, defendant_id, primary_charge, claim_amount, phase1_status) SELECT {b} + g, "
      "'CP-MEM-' || g, 'Commonwealth v. Doe-' || g, 'Criminal', 'Active', '2024-02-03', 'Erie', "
      "'Court of Common Pleas', 'https://x.test/docket?id=' || g, 'https://x.test/summary?id=' || g, {b} * 2 + g, "
      "'Burglary', 1500.5, 'complete' FROM generate_series(1, {n}) g ON CONFLICT DO NOTHING;",
      fmt::arg("b", base), fmt::arg("n", kLeads)));
  auto m = add_member();
  // One statement makes the 20,000 claims; adding them one at a time would take a round trip for
  // each.
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, validated) "
       "SELECT gen_random_uuid()::text, $1, $2, $3 + g, 'CP-MEM-' || g, $4, true, false "
       "FROM generate_series(1, $5::int) g",
       db::pg::Params().add(m.tenant_id).add(m.user_id).add(base).add(core::now_rfc3339()).add(kLeads));
  // The ids stay JSON text and are pasted into the request as they are. Parsing them into a tree
  // here would add memory to this process, whose peak is what gets measured.
  const std::string ids = value("SELECT json_agg(id) FROM claimed_leads WHERE tenant_id = $1",
                                db::pg::Params().add(m.tenant_id));
  test_support::DiscardingReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  add_webhook(m, receiver.url(), R"(["lead_exported"])");
  sign_in(m);
  const auto path = granted("large.csv");

  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
  // Read after the peak was reset and before the call, so that the difference from the later peak
  // is what the export added and not what the setup had used.
  const auto before = status_bytes("VmRSS");
  auto result = ok("export_claimed_leads_csv", R"({"claimedLeadIds":)" + ids + R"(,"filePath":)" +
                                                   codec::dump(Json(path.string())) + R"(,"ruleIds":null})");
  const auto peak = status_bytes("VmHWM");
  EXPECT_EQ(result["count"], kLeads);
  const auto envelope = receiver.next_body(30s);
  ASSERT_TRUE(envelope);
  // At least 500 bytes for each lead, so 10,000,000 in total. This keeps the limit below
  // meaningful: a small envelope would show that the leads were not all in it.
  EXPECT_GT(*envelope, std::size_t{kLeads} * 500);
  // The envelope is held once: what the export adds stays below three envelopes.
  ASSERT_GT(before, 0u);
  // The limit grows with the envelope: with one of 10 MB the export may add up to 30 MB. A parsed
  // tree of the same data takes a multiple of its text and would go past that.
  EXPECT_LT(peak - before, 3 * *envelope) << "resident " << before << " B before, peak " << peak << " B, envelope "
                                          << *envelope << " B";
}

class CatalogueExport : public ExportTest {};

TEST_F(CatalogueExport, ClaimsAndWritesTheTwentyColumns) {
  constexpr std::int64_t base = 820600;
  add_export_leads(base);
  auto m = add_member();
  // A claim dated 2020 for the second lead, also enriched. It lets the test see below that the
  // export neither renews an existing claim nor shows contact data because of it.
  const auto held = claim(m, base + 2, true, true, "2020-01-01T00:00:00+00:00");
  add_rule(m, "Fee", R"({"type":"set_value","value":"a \"b\""})", 1);
  WebhookReceiver hook;
  ASSERT_EQ(hook.error(), "");
  add_webhook(m, hook.url(), R"(["lead_exported"])");
  sign_in(m);
  const auto path = granted("catalogue.csv");
  // The lead base + 99 does not exist. It is left out without an error, and the count is of leads
  // written, not of ids sent.
  auto result = ok("export_leads_csv", codec::dump(args({{"leadIds", Json::array({base + 1, base + 2, base + 99})},
                                                         {"filePath", path.string()}})));
  EXPECT_EQ(result["count"], 2);
  const std::string header =
      "Docket Number,Case Caption,Case Type,Case Status,Filing Date,County,Court Office,Defendant Name,"
      "Defendant Address,Defendant City,Defendant State,Defendant Zip,Defendant Phone,Defendant Email,"
      "Plaintiff Name,Predicted Gender,Primary Charge,Next Hearing Date,Claim Amount,Docket Sheet URL,Fee\n";
  // The value a "b" is written with the CSV rule for quotes: the cell is enclosed in quotes and
  // each inner quote is doubled. Street, phone and email are empty in this layout, and the fee
  // column follows the twenty fixed ones.
  const std::string la = fmt::format(
      "CP-EX-{},\"Commonwealth v. Doe, Jane\",Criminal,Active,2024-02-03,Erie,Court of Common Pleas,Jane Doe,,Erie,"
      "PA,16501,,,Commonwealth,F,Burglary (lead),2024-05-01,1500,\"https://x.test/a?b=1,2\",\"a \"\"b\"\"\"\n",
      base + 1);
  // The stored name "  SMITH JONES " appears trimmed in this layout, and a lead with almost no
  // data still gets every separator.
  const std::string lb = fmt::format("CP-EX-{},,,,,Erie,Municipal Court,SMITH JONES,,,,,,,,M,,,99.95,,\"a \"\"b\"\"\"\n",
                                     base + 2);
  const auto file = read_file(path);
  expect_two_lines(file, header, la, lb);

  // One gender event per lead, positioned in file order; A is claimed now, B keeps its old
  // claim; one "export" usage event.
  const bool a_first = file.find(fmt::format("CP-EX-{}", base + 1)) < file.find(fmt::format("CP-EX-{}", base + 2));
  // The catalogue export sends the per-lead events alone, without the three stage events of the
  // claimed-lead export.
  const auto events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[a_first ? 0 : 1], progress_event(a_first ? 1 : 2, 2, "Predicting gender: Jane", "gender"));
  EXPECT_EQ(events[a_first ? 1 : 0], progress_event(a_first ? 2 : 1, 2, "Predicting gender: SMITH", "gender"));
  // claimed_at is compared as text, where a date of 2020 sorts before '2021' and one of today
  // after it. So "false" means claimed now and "true" means the old claim was left as it was.
  EXPECT_EQ(count_of("SELECT string_agg(lead_id || ':' || (claimed_at < '2021'), ',' ORDER BY lead_id) "
                     "FROM claimed_leads WHERE tenant_id = $1", m.tenant_id),
            fmt::format("{}:false,{}:true", base + 1, base + 2));
  // Unlike the claimed-lead export, this one does not mark claims as exported.
  EXPECT_EQ(value("SELECT exported::text FROM claimed_leads WHERE id = $1", db::pg::Params().add(held)), "false");
  EXPECT_EQ(count_of("SELECT string_agg(event_type, ';') FROM usage_events WHERE tenant_id = $1", m.tenant_id),
            "export");
  ASSERT_TRUE(hook.wait_for(1, 5s));
  auto data = Json::parse(hook.requests().back().body)["data"];
  EXPECT_EQ(data["file_path"], path.string());
  // Holds for the second lead too, although the tenant has an enriched claim on it.
  for (const auto& rec : data["leads"]) EXPECT_EQ(rec["defendant_phone"], nullptr);

  // The successful export above used up the grant, so the path is granted again. Without that the
  // call would be refused for its path before the unknown lead mattered.
  granted("catalogue.csv");
  EXPECT_EQ(error("export_leads_csv", codec::dump(args({{"leadIds", Json::array({base + 99})},
                                                       {"filePath", path.string()}}))),
            "No leads to export");
}

// The database refuses the second claim of the export (a trigger of the test): the first one
// does not stand either, no file is written, and the answer is the database's refusal.
TEST_F(CatalogueExport, AClaimRefusedMidwayLeavesNoClaimStanding) {
  const auto base = fresh_base();
  add_export_leads(base);
  auto m = add_member();
  // For the first lead the tenant has no claim yet and the insert passes; for the second the
  // EXISTS test finds the first claim and raises. The tenant id in the condition keeps other
  // tests' claims out of it.
  exec(fmt::format("CREATE FUNCTION refuse_second_claim() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "IF NEW.tenant_id = '{}' AND EXISTS (SELECT 1 FROM claimed_leads WHERE tenant_id = NEW.tenant_id) "
                   "THEN RAISE EXCEPTION 'second claim refused'; END IF; RETURN NEW; END $$",
                   m.tenant_id));
  exec("CREATE TRIGGER refuse_second_claim BEFORE INSERT ON claimed_leads FOR EACH ROW "
       "EXECUTE FUNCTION refuse_second_claim()");
  sign_in(m);
  const auto path = granted("refused.csv");
  const auto refused = error("export_leads_csv", codec::dump(args({{"leadIds", Json::array({base + 1, base + 2})},
                                                                   {"filePath", path.string()}})));
  // The trigger goes before its function, since PostgreSQL refuses to drop a function that a
  // trigger still uses. Both go before the checks, so a failing check leaves nothing behind for
  // other tests.
  exec("DROP TRIGGER refuse_second_claim ON claimed_leads");
  exec("DROP FUNCTION refuse_second_claim()");
  EXPECT_NE(refused.find("second claim refused"), std::string::npos) << refused;
  // Zero and not one: the claim that had passed the trigger must be rolled back together with the
  // refused one.
  EXPECT_EQ(count_of("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1", m.tenant_id), "0");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace

namespace {

// Leads base + 1 .. base + names.size() whose defendants have these first names.
void add_named_leads(std::int64_t base, const std::vector<std::string>& names) {
  // The i-th name, counted from 0, belongs to lead base + 1 + i, whose defendant has twice that
  // id. Names go into the SQL text as they are, so they must not contain a single quote.
  std::string sql;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto id = base + 1 + static_cast<std::int64_t>(i);
    sql += fmt::format(
        "INSERT INTO persons (id, given_name, surname, is_organization) VALUES ({0} * 2, '{1}', 'Roe', false);"
        "INSERT INTO leads (id, docket_number, county, court_office, defendant_id, phase1_status) "
        "VALUES ({0}, 'CP-EX-{0}', 'Erie', 'Municipal Court', {0} * 2, 'complete');",
        id, names[i]);
  }
  catalogue_exec(sql);
}

// A short answer time-out, yet long enough that a loaded machine's answered call never reads
// as unanswered.
class GenderTimeouts : public ExportTest {
 protected:
  // The time-out is a setting of the whole process, so TearDown puts the normal value back. Two
  // seconds keep the silent cases short, since an unanswered call lasts as long as this.
  void SetUp() override {
    ExportTest::SetUp();
    ai::set_gender_answer_timeout(std::chrono::seconds(2));
  }
  void TearDown() override {
    ai::set_gender_answer_timeout(ai::kGenderTimeout);
    ExportTest::TearDown();
  }
};

// The Predicted Gender cell of each data line by docket number, for either layout.
std::map<std::string, std::string> gender_cells(const std::string& file, std::size_t column) {
  // Splits at every comma and knows nothing of quoted cells, so it fits leads like those of
  // add_named_leads(), whose texts hold no comma. Empty cells in the middle are kept: "x,,y" gives
  // three. Two lines with the same docket number would fall into one entry, which is why callers
  // compare the size first.
  std::map<std::string, std::string> out;
  std::istringstream lines(file);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    if (cells.size() > column) out[cells[0]] = cells[column];
  }
  return out;
}

// The fake's text for the call that asks for this (prepared) name.
std::string asked_for(const std::string& name) { return "Name: " + name + "\""; }

// Seven names gender.db does not know, then JANE (known as F). Three unanswered AI calls in a
// row (as they finish) give the service up for the rest of the export; two do not, and
// refusals count as answers.
TEST_F(GenderTimeouts, ThreeUnansweredCallsInARowStopTheAiForTheRestOfTheExport) {
  using test_support::ChatReply;
  struct Case {
    std::string name;
    std::map<std::size_t, ChatReply> replies;  // by name position; the others stay silent
    bool refused_port;                         // nothing listens on the service's port
    // Why up to two more than the calls in flight: with silence everywhere, the first and the
    // second time-out each free a place for another call, and the third stops new ones. Seven in
    // the second case is every name but JANE. With connections refused the fake is not the service
    // asked, so it sees none.
    std::size_t least_asked, most_asked;       // requests the fake received
    bool given_up;
    std::map<std::size_t, std::string> answered;  // name position -> gender cell
  };
  const Case cases[] = {
      // Calls already in flight when the third goes unanswered still finish.
      {"silence", {}, false, 3, ai::kGenderRequestsInFlight + 2, true, {}},
      {"two unanswered among answers and refusals",
       {{0, ChatReply::completion("F")},
        {2, ChatReply::with(500, "down")},
        {3, ChatReply::with(401, "no")},
        {5, ChatReply::completion("M")},
        {6, ChatReply::completion("U")}},
       false,
       7,
       7,
       false,
       {{0, "F"}, {5, "M"}, {6, "U"}}},
      {"connection refused", {}, true, 0, 0, true, {}},
  };
  const std::vector<std::string> names = {"ALFA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "JANE"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = fresh_base();
    test_support::ChatCompletionsServer fake_service;
    ASSERT_EQ(fake_service.error(), "");
    fake_service.set_default(ChatReply::silence());
    ::setenv("AI_API_URL", c.refused_port ? "http://127.0.0.1:1/v1/chat/completions" : fake_service.url().c_str(), 1);
    // The base makes the names new in each case, because an answer from the AI service is saved
    // and would otherwise be reused without a request. JANE keeps her name so that gender.db can
    // answer for her even after the service was given up.
    std::vector<std::string> unique_names;
    for (const auto& n : names) unique_names.push_back(n == "JANE" ? n : n + std::to_string(base));
    // Replies are tied to names, not to the order of arrival, because the calls run side by side
    // and their order is open. Names without an entry get the default, which is silence.
    for (const auto& [position, reply] : c.replies) fake_service.reply_to(asked_for(unique_names[position]), reply);
    add_named_leads(base, unique_names);
    auto m = add_member();
    std::vector<std::string> claims;
    for (std::size_t i = 0; i < names.size(); ++i) claims.push_back(claim(m, base + 1 + static_cast<std::int64_t>(i), false, false));
    sign_in(m);
    const auto path = granted("timeouts" + std::to_string(base) + ".csv");

    testing::internal::CaptureStderr();
    auto result = ok("export_claimed_leads_csv",
                     codec::dump(args({{"claimedLeadIds", claims}, {"filePath", path.string()}})));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["count"], names.size());
    EXPECT_GE(fake_service.count(), c.least_asked);
    EXPECT_LE(fake_service.count(), c.most_asked);
    const std::string notice = "[Export] The AI service did not answer 3 gender requests in a row";
    EXPECT_EQ(err.find(notice) != std::string::npos, c.given_up) << err;
    // First and last occurrence are the same, so the notice is written at most once. When it is
    // not there, both are npos and the check still holds.
    EXPECT_EQ(err.find(notice), err.rfind(notice)) << err;

    const auto cells = gender_cells(read_file(path), 29);
    ASSERT_EQ(cells.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto docket = fmt::format("CP-EX-{}", base + 1 + static_cast<std::int64_t>(i));
      // JANE gets her gender without the AI service, and a name that was refused, unanswered or no
      // longer asked gets an empty cell.
      std::string expected = names[i] == "JANE" ? "F" : "";
      if (auto a = c.answered.find(i); a != c.answered.end()) expected = a->second;
      EXPECT_EQ(cells.at(docket), expected) << docket;
    }
    // Every lead still gets its gender event.
    std::size_t gender_events = 0;
    for (const auto& e : progress()) gender_events += e["message"].get<std::string>().starts_with("Predicting gender: ");
    EXPECT_EQ(gender_events, names.size());
  }
}

// Forty distinct names gender.db does not know (sixty leads, some names repeated in other
// letter cases and blanks), each answered after 150 ms: the requests run side by side within
// their bound, one per distinct name, each line gets its own name's answer, and the gender
// events count up to the total in order. For both the catalogue and the claimed-lead export.
TEST_F(ClaimedExport, GenderRequestsRunSideBySide) {
  using test_support::ChatReply;
  // Leads 40 to 59 repeat the names of leads 0 to 19 in lower case with blanks around them. They
  // must share the earlier request, so 60 leads lead to 40 requests.
  constexpr int kDistinct = 40, kLeads = 60;
  struct Case {
    const char* command;
    std::size_t gender_column;
  } cases[] = {{"export_claimed_leads_csv", 29}, {"export_leads_csv", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto base = fresh_base();
    test_support::ChatCompletionsServer service;
    ASSERT_EQ(service.error(), "");
    // A name the test did not announce gets an error and hence an empty gender cell. A request
    // with a wrongly prepared name therefore shows up in the comparison.
    service.set_default(ChatReply::with(500, "not a name of this test"));
    ::setenv("AI_API_URL", service.url().c_str(), 1);
    std::vector<std::string> names, expected;
    for (int i = 0; i < kLeads; ++i) {
      const int k = i % kDistinct;
      // The form in which the service must receive the name, trimmed and in capitals. The repeats
      // are stored as " n0x…" followed by a tab and have to be brought to this form to count as
      // the same name.
      const std::string prepared = fmt::format("N{}X{}", k, base);
      names.push_back(i < kDistinct ? prepared : fmt::format(" n{}x{}\t", k, base));
      // F, M and U take turns by name, so an answer given to a neighbouring line shows as a wrong
      // cell. A repeat has the same k and so expects the answer of its first occurrence.
      expected.push_back(k % 3 == 0 ? "F" : k % 3 == 1 ? "M" : "U");
      if (i < kDistinct) {
        auto reply = ChatReply::completion(expected.back());
        // The delay keeps a request open long enough for others to overlap with it. With immediate
        // answers the service might see one at a time even when the export does ask side by side.
        reply.delay = 150ms;
        service.reply_to(asked_for(prepared), reply);
      }
    }
    // A name that gender.db knows: it adds a line and an event, 61 in total, but no request.
    names.push_back("JANE");
    expected.push_back("F");
    add_named_leads(base, names);
    auto m = add_member();
    Json lead_ids = Json::array(), claims = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto lead = base + 1 + static_cast<std::int64_t>(i);
      lead_ids.push_back(lead);
      claims.push_back(claim(m, lead, false, false));
    }
    sign_in(m);
    // Drops events still held from the case before, as the loop at the end adds up what progress()
    // returns.
    progress();
    const auto path = granted(fmt::format("side_by_side{}.csv", base));
    const auto selection = std::string(c.command) == "export_leads_csv" ? args({{"leadIds", lead_ids}})
                                                             : args({{"claimedLeadIds", claims}});
    auto request = selection;
    request["filePath"] = path.string();
    EXPECT_EQ(ok(c.command, codec::dump(request))["count"], names.size());

    // Exactly one request for each distinct name. The two checks after it give both sides of the
    // concurrency rule: more than one at a time, but not above the bound.
    EXPECT_EQ(service.count(), static_cast<std::size_t>(kDistinct));
    EXPECT_GT(service.max_in_flight(), 1u);
    EXPECT_LE(service.max_in_flight(), ai::kGenderRequestsInFlight);
    const auto cells = gender_cells(read_file(path), c.gender_column);
    ASSERT_EQ(cells.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(cells.at(fmt::format("CP-EX-{}", base + 1 + static_cast<std::int64_t>(i))), expected[i]) << names[i];

    std::uint64_t last = 0, gender_events = 0, total = 0;
    for (const auto& e : progress()) {
      if (!e["message"].get<std::string>().starts_with("Predicting gender: ")) continue;
      ++gender_events;
      // Requests finish in any order, yet the position shown to the user must not run backwards.
      // Together with the number of events and the last value of 61 this shows the count reaching
      // its total.
      EXPECT_GE(e["current"].get<std::uint64_t>(), last);
      last = e["current"].get<std::uint64_t>();
      total = e["total"].get<std::uint64_t>();
    }
    EXPECT_EQ(gender_events, names.size());
    EXPECT_EQ(last, names.size());
    EXPECT_EQ(total, names.size());
  }
}

// More leads than one cursor batch, with zero, one or two charges each: every line carries its
// own lead's charges and the per-lead events count up to the total in order.
TEST_F(ClaimedExport, ChargesStayWithTheirLeadsAcrossBatches) {
  constexpr std::int64_t base = 830000, count = 4500;
  // The charges follow the lead id modulo 3: 830001 leaves 0 and gets two, 830002 leaves 1 and
  // gets one, 830003 leaves 2 and gets none. The second charge is inserted before the first, so a
  // right order in the file has to come from sequence_number and not from the order of the rows.
  catalogue_exec(fmt::format(
      "INSERT INTO statutes (id, full_code, description) VALUES ({0}, '18 § 1', 'One'), ({0} + 1, '18 § 2', 'Two');"
      "INSERT INTO persons (id, given_name, surname, is_organization) "
      "SELECT g * 2, 'Jane', 'Roe', false FROM generate_series({0} + 1, {0} + {1}) g;"
      "INSERT INTO leads (id, docket_number, county, court_office, defendant_id, phase1_status) "
      "SELECT g, 'CP-EX-' || g, 'Erie', 'Municipal Court', g * 2, 'complete' FROM generate_series({0} + 1, {0} + {1}) g;"
      "INSERT INTO lead_charges (id, lead_id, sequence_number, statute_id) "
      "SELECT g * 10 + 2, g, 2, {0} + 1 FROM generate_series({0} + 1, {0} + {1}) g WHERE g % 3 = 0 "
      "UNION ALL SELECT g * 10 + 1, g, 1, {0} FROM generate_series({0} + 1, {0} + {1}) g WHERE g % 3 <> 2;",
      base, count));
  auto m = add_member();
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, validated) "
       "SELECT gen_random_uuid()::text, $1, $2, g, 'CP-EX-' || g, $3, false, false "
       "FROM generate_series($4::int, $5::int) g",
       db::pg::Params().add(m.tenant_id).add(m.user_id).add(core::now_rfc3339()).add(base + 1).add(base + count));
  const auto ids = value("SELECT json_agg(id)::text FROM claimed_leads WHERE tenant_id = $1",
                         db::pg::Params().add(m.tenant_id));
  sign_in(m);
  const auto path = granted("many.csv");
  auto result = ok("export_claimed_leads_csv",
                   codec::dump(args({{"claimedLeadIds", Json::parse(ids)}, {"filePath", path.string()}})));
  EXPECT_EQ(result["count"], count);

  std::istringstream lines(read_file(path));
  std::string line;
  std::getline(lines, line);
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    // Cells are split at plain commas, which works because the texts here hold none; several
    // charge codes in one cell are joined with "; ". The check protects the reads of cells 30 and
    // 31.
    ASSERT_GT(cells.size(), 31u) << line;
    // The docket number is "CP-EX-" and the lead id, so dropping six characters gives the id, and
    // the expected charges follow from it without another query.
    const auto id = std::stoll(cells[0].substr(6));
    const std::string codes = id % 3 == 0 ? "18 § 1; 18 § 2" : id % 3 == 1 ? "18 § 1" : "";
    EXPECT_EQ(cells[31], codes) << line;
    // The primary charge is the description of the charge with sequence number 1, also for leads
    // that have two.
    EXPECT_EQ(cells[30], id % 3 == 2 ? "" : "One") << line;
    seen.insert(cells[0]);
  }
  // The set holds distinct docket numbers, so a lead written twice at a batch boundary in place of
  // another would make it too small.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));

  auto events = progress();
  // Three stage events come first, so the event at index 3 belongs to position 1, hence i - 2.
  // This also shows that positions run on across batches instead of starting again.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(count) + 3);
  for (std::size_t i = 3; i < events.size(); ++i)
    ASSERT_EQ(events[i], progress_event(i - 2, count, "Predicting gender: Jane", "gender"));
}

// Whether a statement beginning with `statement` waits for a lock on `table` within a minute.
bool waits_behind(const std::string& table, const std::string& statement) {
  // Polls 1200 times at intervals of 50 ms, which makes the minute. A lock that is asked for but
  // not granted shows that the statement has really reached the table, which a fixed sleep could
  // not. The database is compared as well because pg_locks covers the whole server.
  for (int i = 0; i < 1200; ++i) {
    if (value("SELECT count(*)::text FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted "
              "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
              "AND l.relation = $1::regclass AND a.query LIKE $2",
              db::pg::Params().add(table).add(statement + "%")) != "0")
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A webhook for "lead_exported" made or enabled while an export runs, after it read its
// webhooks and before it announces (held there by another session's lock, which a statement
// of the export waits behind), gets no event or one whose leads are all it counts; one
// subscribed from the start gets every lead the file holds.
TEST_F(ClaimedExport, AWebhookMadeDuringAnExportGetsAllItsLeadsOrNothing) {
  commands::register_presort_commands(d);
  // The lock mode decides where the export stops. EXCLUSIVE still lets plain reads through, so the
  // export can read its claims and then waits at the UPDATE that marks them. ACCESS EXCLUSIVE also
  // stops a SELECT, which is needed for `countries`, as that statement just reads.
  struct Command {
    const char* name;
    const char* held;     // the table locked
    const char* mode;
    const char* waiting;  // the export's statement that waits, after the read
  } kinds[] = {
      // The AI answer's write-back reads the country of the mapping.
      {"export_leads_csv", "countries", "ACCESS EXCLUSIVE", "SELECT id FROM countries"},
      {"export_claimed_leads_csv", "claimed_leads", "EXCLUSIVE", "UPDATE claimed_leads SET exported"},
      {"export_claimed_leads_with_presort", "claimed_leads", "EXCLUSIVE", "UPDATE claimed_leads SET exported"},
  };
  // The three situations differ in whether anyone is subscribed when the export reads its
  // webhooks. With no subscriber at that time the export has no need to gather the leads for an
  // envelope, which is when a late webhook could be sent an incomplete one.
  struct Change {
    const char* what;
    bool subscriber_from_start;
    bool late_one_disabled_at_start;  // else created while held
  } changes[] = {
      {"created", false, false},
      {"enabled", false, true},
      {"created beside a subscriber", true, false},
  };
  constexpr int kLeads = 3;
  for (const auto& c : kinds) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(c.name) + ", " + change.what);
      const std::string_view command = c.name;
      const auto base = fresh_base();
      // Names gender.db does not know: each is asked of the AI service, whose answer is saved.
      std::vector<std::string> names;
      for (int i = 0; i < kLeads; ++i) names.push_back(fmt::format("HELD{}X{}", i, base));
      add_named_leads(base, names);
      auto m = add_member();
      Json lead_ids = Json::array(), claims = Json::array();
      std::set<std::int64_t> expected_ids;
      for (int i = 0; i < kLeads; ++i) {
        lead_ids.push_back(base + 1 + i);
        expected_ids.insert(base + 1 + i);
        // The catalogue export makes the claims itself, so none are prepared for it; the other two
        // commands start from existing claims.
        if (command != "export_leads_csv") claims.push_back(claim(m, base + 1 + i, false, false));
      }
      WebhookReceiver early, late;
      ASSERT_EQ(early.error() + late.error(), "");
      if (change.subscriber_from_start) add_webhook(m, early.url(), R"(["lead_exported"])");
      std::string late_id;
      if (change.late_one_disabled_at_start) {
        late_id = add_webhook(m, late.url(), R"(["lead_exported"])");
        exec("UPDATE webhooks SET enabled = false WHERE id = $1", db::pg::Params().add(late_id));
      }
      sign_in(m);
      const auto path = granted(fmt::format("held{}.csv", base));
      Json request = command == "export_leads_csv" ? args({{"leadIds", lead_ids}})
                                                    : args({{"claimedLeadIds", claims}});
      request["filePath"] = path.string();
      if (command == "export_claimed_leads_with_presort") {
        request["mailClass"] = "first-class";
        request["excludeNonDeliverable"] = false;
        request["ruleIds"] = Json::array();
      }

      // The lock needs an open transaction on a session of its own. It is taken before the export
      // starts, so the export cannot slip past the table.
      auto tx = users_fixture::pool().begin();
      ASSERT_TRUE(tx);
      std::optional<db::pg::Transaction> blocker(std::move(*tx));
      ASSERT_TRUE(blocker->exec(fmt::format("LOCK TABLE {} IN {} MODE", c.held, c.mode)));
      auto running = test_support::invoke(d, command, codec::dump(request));
      // The result is kept and checked after the commit. Ending the test here would leave the
      // export waiting for the lock while the test is being taken down.
      const bool held = waits_behind(c.held, c.waiting);
      // This is the moment under test: the export has read its webhooks and is held, and now the
      // late one becomes visible. The webhooks table is not locked, so this change does not wait.
      if (change.late_one_disabled_at_start)
        exec("UPDATE webhooks SET enabled = true WHERE id = $1", db::pg::Params().add(late_id));
      else
        add_webhook(m, late.url(), R"(["lead_exported"])");
      ASSERT_TRUE(blocker->commit());
      blocker.reset();
      ASSERT_TRUE(held) << "the export is not waiting behind the lock";
      ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
      const auto reply = running.get();
      ASSERT_TRUE(reply.ok) << reply.body;
      // A count of zero for the late receiver means something only once the deliveries are done,
      // so the test waits until none is left instead of sleeping for a while.
      ASSERT_TRUE(commands::webhook_deliveries(app, *app.state<AppState>())
                      ->idle_by(std::chrono::steady_clock::now() + 30s));

      std::istringstream lines(read_file(path));
      std::size_t rows = 0;
      for (std::string line; std::getline(lines, line);) ++rows;
      ASSERT_EQ(rows, static_cast<std::size_t>(kLeads) + 1) << "a header and one line per lead";
      --rows;
      const auto leads_of = [&](const WebhookReceiver& hook) {
        std::set<std::int64_t> ids;
        const auto data = Json::parse(hook.requests().back().body)["data"];
        // The envelope must agree with itself and with the file: its count, the number of its
        // leads and the data lines of the CSV, here 3, have to be the same.
        EXPECT_EQ(data["count"], data["leads"].size());
        EXPECT_EQ(data["count"], rows);
        for (const auto& lead : data["leads"]) ids.insert(lead["id"].get<std::int64_t>());
        return ids;
      };
      // Both outcomes are accepted for the late webhook, no event or one complete event. What
      // fails is a second event or one that announces leads it does not carry.
      EXPECT_LE(late.count(), 1u);
      if (late.count() == 1) {
        EXPECT_EQ(leads_of(late), expected_ids);
      }
      // The webhook that was there from the start has no such choice: it must get exactly one
      // event with all three leads, whatever happens beside it.
      if (change.subscriber_from_start) {
        ASSERT_EQ(early.count(), 1u);
        EXPECT_EQ(leads_of(early), expected_ids);
      }
    }
  }
}

}  // namespace
