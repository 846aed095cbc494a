// The preview and the presorted file export through the dispatcher on real databases: counts
// and warnings, the CSV in mailing order with barcode cells, serials across exports, tenants
// with and without a Mailer ID, usage, marks and failures that leave no reservation.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "../commands/claimed_leads/claimed_fixture.h"
#include "../storage/s3_fixture.h"
#include "commands/presort.h"
#include "commands/storage.h"
#include "core/time.h"
#include "core/uuid.h"
#include "presort/prepared_export.h"
#include "shell/file_grants.h"
#include "support/process.h"
#include "support/webhook_receiver.h"

namespace {

using namespace claimed_fixture;
using codec::Json;

// Private catalogue ids of this binary.
std::atomic<std::int64_t> next_lead{7'300'000};

// One defendant address and the state of its claim. Without zip4 the catalogue gets NULL;
// "neither" leaves both validated and enriched false, which keeps the claim out of the presort.
struct Piece {
  std::string zip;
  std::optional<std::string> zip4;
  bool deliverable = true;
  const char* kind = "validated";  // "validated", "enriched" or "neither"
};

// Catalogue leads with these defendant addresses and the member's claims of them, in order.
std::vector<std::string> add_pieces(const Member& m, const std::vector<Piece>& pieces) {
  std::string sql;
  std::vector<std::string> claims;
  for (const auto& p : pieces) {
    // Each lead takes person ids id * 2 and id * 2 + 1 for defendant and plaintiff, so two leads
    // never share a person.
    const auto id = next_lead++;
    const std::string kind = p.kind;
    const std::string zip4 = p.zip4 ? "'" + *p.zip4 + "'" : "NULL";
    const std::string plain_zip = p.zip4 ? p.zip + "-" + *p.zip4 : p.zip;
    sql += fmt::format(
        "INSERT INTO persons (id, given_name, surname, is_organization, street, city, state, zip, validated_street, "
        "validated_city, validated_state, validated_zip, validated_zip4, address_deliverable) VALUES "
        "({0}, 'Dee', 'Fendant', false, '1 Main St', 'Town', 'PA', '{1}', '1 MAIN ST', 'TOWN', 'PA', '{2}', {3}, {4}), "
        "({5}, 'Pla', 'Intiff', false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);\n"
        "INSERT INTO leads (id, docket_number, case_type, filing_date, county, defendant_id, plaintiff_id, phase1_status) "
        "VALUES ({6}, 'MJ-{6}', 'Criminal', '2023-03-15', 'Testcounty', {0}, {5}, 'complete');\n",
        id * 2, plain_zip, p.zip, zip4, p.deliverable ? "true" : "false", id * 2 + 1, id);
    // The claim ids are returned in the order of the pieces, so ids[0] belongs to the first one.
    claims.push_back(core::random_uuid());
    // The claim time is built from the lead id, a second apart for neighbours: 7300000 gives
    // 00:46:40. It wraps after 3600 ids, so a longer list would no longer be in time order.
    exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, validated, enriched) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         db::pg::Params()
             .add(claims.back())
             .add(m.tenant_id)
             .add(m.user_id)
             .add(id)
             .add("MJ-" + std::to_string(id))
             .add(fmt::format("2024-01-01T00:{:02}:{:02}+00:00", (id / 60) % 60, id % 60))
             .add(kind == "validated")
             .add(kind == "enriched"));
  }
  // The claims are already in place; their leads and persons follow here in one batch. Commands
  // should run only after this function returns.
  catalogue_exec(sql);
  return claims;
}

// The piece is built once, and the vector constructor copies it n times; moving zip4 into it is
// therefore harmless.
std::vector<Piece> many(const std::string& zip, int n, std::optional<std::string> zip4 = std::nullopt) {
  return std::vector<Piece>(static_cast<std::size_t>(n), Piece{zip, std::move(zip4)});
}

std::vector<Piece> join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits at each comma and knows nothing of quoting, so it suits only files whose cells hold no
// comma. Quotes stay in the cell, which is why barcodes are compared with their =" and ".
std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    // getline gives no cell after a final comma: "a,b," would yield two cells. The third, empty
    // one is added here so that rows can be compared in width with the header.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Adds the presort commands to the dispatcher of the base fixture and gives each test a directory
// of its own for exported files.
class PresortCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    commands::register_presort_commands(d);
    dir = std::filesystem::temp_directory_path() / ("kv_presort_" + core::random_uuid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    CommandsTest::TearDown();
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(dir, ec);
  }
  // A member of a fresh tenant with this Mailer ID, signed in.
  Member tenant_with(std::optional<std::string> mailer_id) {
    // The new member also becomes the signed-in one, so commands called after this act for that
    // tenant. Tests that need claims of another tenant call add_member alone, which leaves the
    // session as it is.
    auto m = add_member();
    exec("UPDATE tenants SET usps_mailer_id = $2 WHERE id = $1", db::pg::Params().add(m.tenant_id).add(mailer_id));
    sign_in(m);
    return m;
  }
  // Grants the path as a save dialog would; the file export refuses a path without a grant.
  std::string granted(const std::string& name) {
    auto p = dir / name;
    shell::file_grants().grant_once(p);
    return p.string();
  }
  static std::string export_args(const std::vector<std::string>& ids, const std::string& path,
                                 const std::string& mail_class = "first-class", bool exclude = true) {
    return codec::dump(Json{{"claimedLeadIds", ids},
                            {"filePath", path},
                            {"mailClass", mail_class},
                            {"excludeNonDeliverable", exclude},
                            {"ruleIds", Json::array()}});
  }
  // The cloud export takes these arguments too, since it needs no file path.
  static std::string preview_args(const std::vector<std::string>& ids, const std::string& mail_class, bool exclude) {
    return codec::dump(Json{{"claimedLeadIds", ids}, {"mailClass", mail_class}, {"excludeNonDeliverable", exclude}});
  }
  // The result is text, so tests compare it with strings such as "25". $1 in the statement is the
  // tenant.
  std::string count(std::string_view sql, const std::string& tenant) { return value(sql, db::pg::Params().add(tenant)); }

  std::filesystem::path dir;
};

TEST_F(PresortCommandsTest, SignInAndEmptySelectionComeFirst) {
  sign_out();
  EXPECT_EQ(error("preview_presort", preview_args({}, "first-class", true)), "Not authenticated");
  EXPECT_EQ(error("export_claimed_leads_with_presort", export_args({}, "/tmp/x.csv")), "Not authenticated");
  EXPECT_EQ(error("export_claimed_leads_cloud_with_presort", preview_args({}, "first-class", true)), "Not authenticated");
  tenant_with(std::nullopt);
  EXPECT_EQ(error("preview_presort", preview_args({}, "first-class", true)), "No leads to preview");
  // The path has no grant here, yet the answer is about the empty selection: that check comes
  // before the one on the path.
  EXPECT_EQ(error("export_claimed_leads_with_presort", export_args({}, "/tmp/x.csv")), "No leads to export");
  EXPECT_EQ(error("export_claimed_leads_cloud_with_presort", preview_args({}, "first-class", true)), "No leads to export");
}

TEST_F(PresortCommandsTest, PreviewCountsPerMailClass) {
  auto m = tenant_with(std::nullopt);
  // Of 33 claims, 30 are presorted. "1910" has four digits and 19104 is not deliverable, which
  // makes the two exclusions. The "neither" claim is counted in no figure.
  auto ids = add_pieces(m, join({many("19103", 30), {{"1910"}, {"19104", std::nullopt, false}}, {{"19105", {}, true, "neither"}}}));
  auto first = ok("preview_presort", preview_args(ids, "first-class", true));
  EXPECT_EQ(codec::dump(first),
            R"j({"total_pieces":30,"five_digit_count":30,"three_digit_count":0,"aadc_count":0,"mixed_count":0,)j"
            R"j("excluded_count":2,"estimated_savings_percent":35.0,"meets_minimum":false,)j"
            R"j("warnings":["Only 30 pieces - need 500 for First-Class presort discount",)j"
            R"j("2 addresses excluded (non-deliverable or invalid ZIP)"]})j");
  // With undeliverable addresses allowed, 19104 joins the 30 and makes 31. The four-digit ZIP
  // stays excluded whatever the flag says.
  auto marketing = ok("preview_presort", preview_args(ids, "marketing", false));
  EXPECT_EQ(marketing["total_pieces"], 31);
  EXPECT_EQ(marketing["excluded_count"], 1);
  EXPECT_EQ(marketing["warnings"][0], "Only 31 pieces - need 200 for Marketing Mail presort discount");
  // The mail class is matched by exact case: "Marketing" is taken as First-Class, with its minimum
  // of 500.
  EXPECT_EQ(ok("preview_presort", preview_args(ids, "Marketing", false))["warnings"][0],
            "Only 31 pieces - need 500 for First-Class presort discount");
  // Ids of no claim of this tenant select nothing.
  auto other = add_member();
  auto foreign = add_pieces(other, many("19103", 3));
  EXPECT_EQ(codec::dump(ok("preview_presort", preview_args(foreign, "marketing", true))),
            R"({"total_pieces":0,"five_digit_count":0,"three_digit_count":0,"aadc_count":0,"mixed_count":0,)"
            R"("excluded_count":0,"estimated_savings_percent":0.0,"meets_minimum":false,)"
            R"("warnings":["Only 0 pieces - need 200 for Marketing Mail presort discount"]})");
}

TEST_F(PresortCommandsTest, FileInMailingOrderWithBarcodesAndSerials) {
  auto m = tenant_with("123456");
  // 12 in 19103 (with ZIP+4), 13 spread over other ZIPs, 5 without a usable claim.
  auto ids = add_pieces(m, join({many("19103", 12, "1234"), many("19104", 4), many("19601", 3), many("15213", 6),
                                 std::vector<Piece>(5, Piece{"19103", std::nullopt, true, "neither"})}));
  // The presort takes 12 + 4 + 3 + 6 = 25 pieces. The 5 "neither" claims count in total_leads and
  // get a line in the file, but they are not reported as excluded.
  auto path = granted("mail.csv");
  auto r = ok("export_claimed_leads_with_presort", export_args(ids, path));
  EXPECT_EQ(r["file_path"], path);
  EXPECT_EQ(r["total_leads"], 30);
  EXPECT_EQ(r["presorted_count"], 25);
  EXPECT_EQ(r["excluded_count"], 0);
  // The 12 pieces for 19103 form a bundle of their own. The groups of 4, 3 and 6 do not, so these
  // 13 share the mixed one. The number at the end of an id runs on across bundle levels.
  EXPECT_EQ(r["bundle_count"], 2);
  EXPECT_EQ(r["bundles"][0]["id"], "5D-19103-1");
  EXPECT_EQ(r["bundles"][1]["id"], "MIXED-2");
  EXPECT_EQ(r["statistics"]["by_level"]["5-Digit"], 12);

  auto rows = read_csv(path);
  ASSERT_EQ(rows.size(), 31u);
  ASSERT_GE(rows[0].size(), 48u);
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 6),
            (std::vector<std::string>{"Presort_Level", "Bundle_ID", "Bundle_Sequence", "Tray_Label", "IMB_Barcode",
                                      "IMB_Routing_Code"}));
  // Row 0 is the header, so i is also the place in the mailing: 1 to 12 the 5-digit bundle, 13 to
  // 25 the mixed one, 26 to 30 the leads outside the presort.
  for (std::size_t i = 1; i <= 30; ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(row.size(), rows[0].size());
    if (i <= 12) {
      EXPECT_EQ(row[0], "5-Digit");
      EXPECT_EQ(row[1], "5D-19103-1");
      EXPECT_EQ(row[2], std::to_string(i));
      EXPECT_EQ(row[3], "5-DIGIT 19103");
      // The digits are 00040, the 6-digit Mailer ID, a 9-digit serial and the ZIP with its ZIP+4;
      // together the first three make 20. The =" form makes a spreadsheet keep the cell as text,
      // with its leading zeros.
      EXPECT_EQ(row[4], fmt::format("=\"00040123456{:09}191031234\"", i));
      EXPECT_EQ(row[5], "=\"191031234\"");
    } else if (i <= 25) {
      EXPECT_EQ(row[0], "Mixed AADC");
      EXPECT_EQ(row[1], "MIXED-2");
      // The sequence starts again in each bundle: row 13 is piece 1 of the mixed bundle and row 25
      // is piece 13.
      EXPECT_EQ(row[2], std::to_string(i - 12));
      EXPECT_EQ(row[3], "MIXED AADC");
      // 20 tracking digits and a 5-digit ZIP, plus the three characters =" and ".
      ASSERT_EQ(row[4].size(), 25u + 3u);
      const auto digits = row[4].substr(2, 25);
      // Unlike the bundle sequence, serials run on through the whole file, so row 13 carries
      // serial 13.
      EXPECT_EQ(digits.substr(0, 20), fmt::format("00040123456{:09}", i));
      EXPECT_EQ(row[5], "=\"" + digits.substr(20) + "\"");
      // An independent encoder must accept the digits. zint has to be on the PATH; without it the
      // exit status is not 0 and the check fails.
      std::string cmd = "zint -b 85 -d '" + digits.substr(0, 20) + "-" + digits.substr(20) + "' -o '" +
                        (dir / "b.svg").string() + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << digits;
    } else {
      for (int c = 0; c < 6; ++c) EXPECT_EQ(row[c], "") << c;
    }
  }
  // string_agg would show several events as a list, so "25" also proves that there is just one. It
  // counts presorted pieces, not the 30 lines.
  EXPECT_EQ(count("SELECT string_agg(quantity::text, ',') FROM usage_events WHERE tenant_id = $1 AND event_type = 'presort'",
                  m.tenant_id),
            "25");
  // The 5 leads outside the presort are in the file as well, so they are marked too.
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "30");
  // Serials are stored as text padded with zeros, so max() on them gives the highest number.
  EXPECT_EQ(count("SELECT count(*) || '/' || max(serial_number) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id),
            "25/000000025");

  // The next export continues the numbering, Marketing Mail changes the service type.
  auto again = granted("again.csv");
  // A claim already exported may be exported again and takes a new serial, 26 after the first 25.
  // The mail class turns 00040 into 00080.
  ok("export_claimed_leads_with_presort", export_args({ids[0]}, again, "marketing"));
  auto second = read_csv(again);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1][4], "=\"00080123456000000026191031234\"");
}

TEST_F(PresortCommandsTest, MailerIdDecidesTheBarcodeColumns) {
  // What a tenant's Mailer ID leads to: whether the barcode columns exist, what the cell holds
  // before its ZIP, and how many serials are taken.
  struct Case {
    std::optional<std::string> mailer_id;
    bool columns;
    std::string barcode;  // cell of the only line
    int serials;
  } cases[] = {
      {std::nullopt, false, "", 0},
      {"1234567", true, "", 1},
      {"123456789", true, "=\"00040123456789000001\"", 1},
  };
  // A 7-digit ID still brings the columns and takes a serial, but its cell stays empty. A 9-digit
  // ID leaves room for a 6-digit serial: 5 + 9 + 6 = 20 digits, where a 6-digit ID has 9 for the
  // serial.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailer_id.value_or("none"));
    auto m = tenant_with(c.mailer_id);
    auto ids = add_pieces(m, {{"1910"}, {"99950"}});  // one excluded, one presorted without ZIP+4
    auto path = granted(core::random_uuid() + ".csv");
    auto r = ok("export_claimed_leads_with_presort", export_args(ids, path));
    EXPECT_EQ(r["excluded_count"], 1);
    EXPECT_EQ(r["statistics"]["exclusion_reasons"][0]["reason"], "Invalid ZIP code");
    auto rows = read_csv(path);
    // The header and two lines. The excluded lead was claimed first but is written last, so
    // rows[1] is the piece for 99950.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][4] == "IMB_Barcode", c.columns);
    EXPECT_EQ(rows[1][0], "Mixed AADC");
    if (c.columns) {
      // Cuts the closing quote from the expected text and appends the ZIP and a new quote, giving
      // ="0004012345678900000199950".
      EXPECT_EQ(rows[1][4], c.barcode.empty() ? "" : c.barcode.substr(0, c.barcode.size() - 1) + "99950\"");
      EXPECT_EQ(rows[2][4], "");
    }
    EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id),
              std::to_string(c.serials));
  }
}

TEST_F(PresortCommandsTest, FailedExportLeavesNoReservationAndNoFile) {
  auto m = tenant_with("123456");
  auto ids = add_pieces(m, many("19103", 3));
  // A path no save dialog returned.
  EXPECT_EQ(error("export_claimed_leads_with_presort", export_args(ids, (dir / "nope.csv").string())),
            "The file " + (dir / "nope.csv").string() + " was not chosen in a save dialog");
  // A granted path whose folder does not exist: the file cannot be made.
  auto missing = dir / "gone" / "x.csv";
  // With the grant in place the export gets past the path check, so the failure comes from
  // creating the file.
  shell::file_grants().grant_once(missing);
  error("export_claimed_leads_with_presort", export_args(ids, missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The serials, the usage event and the marks are checked one by one, as each is a separate
  // record that a failed export could leave behind.
  EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id), "0");
  EXPECT_EQ(count("SELECT count(*) FROM usage_events WHERE tenant_id = $1", m.tenant_id), "0");
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");
  // Nothing of this tenant's: "No leads found", nothing reserved.
  auto other = add_member();
  // These claims belong to a member who is not signed in, so the ids are known but select nothing
  // for the current tenant.
  auto foreign = add_pieces(other, many("19103", 1));
  EXPECT_EQ(error("export_claimed_leads_with_presort", export_args(foreign, granted("f.csv"))), "No leads found");
  // A write that fails half-way (the process may not grow a file past 64 bytes) gives the
  // dialog's grant back and reserves nothing.
  auto path = granted("ok.csv");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered; the hard one stays, so the process may raise it again
  // afterwards. SIGXFSZ is ignored because its default action would end the process, while now the
  // write just returns an error.
  rlimit small = old;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so it is put back right after the call, before a check
  // has to write any output.
  auto r = d.call("export_claimed_leads_with_presort", export_args(ids, path));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(r.ok) << r.body;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id), "0");
  // The same path again, with room; numbering starts at 1.
  ok("export_claimed_leads_with_presort", export_args(ids, path));
  // Serial 1 shows that the failed attempts left no gap. The two literals are joined by the
  // compiler: the 20 tracking digits, then the ZIP.
  EXPECT_EQ(read_csv(path)[1][4], "=\"00040123456000000001" "19103\"");
}

// The file written, with and without the "lead_exported" event: the leads' records of the event
// are written only for an event; without one, the file is the same and its event's text stays
// empty.
TEST_F(PresortCommandsTest, TheEventsLeadsAreWrittenOnlyWhenAnEventIsMade) {
  // Without a Mailer ID the file holds no serials, so two exports of the same claims can be equal
  // byte for byte.
  auto m = tenant_with(std::nullopt);
  auto ids = add_pieces(m, many("19103", 6));
  auto& state = *app.state<AppState>();
  std::optional<std::string> file_without_event;
  // The pass without the event must come first: it stores the file text that the second pass
  // compares with.
  for (const bool with_event : {false, true}) {
    SCOPED_TRACE(with_event ? "with the event" : "without it");
    // Prepares and writes the export directly, not through the dispatcher, because the with_event
    // switch is an argument of write_presort_file.
    auto p = presort::prepare_export(*state.app_db.pool, state.leads_db, m.tenant_id, ids, std::nullopt, {false, true},
                                    [] { return kv::Result<void>{}; });
    ASSERT_TRUE(p) << p.error().text;
    const auto path = granted(with_event ? "event.csv" : "plain.csv");
    auto target = shell::file_grants().check(path);
    ASSERT_TRUE(target) << target.error().text;
    auto written = presort::write_presort_file(*state.app_db.pool, m.tenant_id, *p, *target, false, {}, {}, with_event);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(written->count, 6u);
    auto leads = Json::parse(written->leads.finish(written->count, path, m.user_id).text)["leads"];
    ASSERT_TRUE(leads.is_array());
    if (!with_event) {
      EXPECT_EQ(leads.size(), 0u);
      file_without_event = test_support::read_text_file(path);
      continue;
    }
    ASSERT_EQ(leads.size(), 6u);
    // A set drops repeats, so six entries mean six different leads, not one record written six
    // times.
    std::set<std::string> dockets;
    for (const auto& lead : leads) dockets.insert(lead["docket_number"].get<std::string>());
    EXPECT_EQ(dockets.size(), 6u);
    EXPECT_EQ(test_support::read_text_file(path), file_without_event);
  }
}

// More claims than one statement of the old chunked marking held: a mark that fails on its
// last row leaves none marked, keeps the complete file and the answer, and says so on stderr.
TEST_F(PresortCommandsTest, FileExportMarksAllClaimsOrNone) {
  constexpr int kClaims = 5001;
  auto m = tenant_with(std::nullopt);
  // Takes the whole range of ids in one step, so other tests get ids after it. generate_series
  // includes both ends, hence first + kClaims - 1 below.
  const auto first = next_lead.fetch_add(kClaims);
  catalogue_exec(fmt::format(
      "INSERT INTO persons (id, given_name, surname, is_organization, street, city, state, zip, validated_street, "
      "validated_city, validated_state, validated_zip, address_deliverable) "
      "SELECT i * 2, 'Dee', 'Fendant', false, '1 Main St', 'Town', 'PA', '19103', '1 MAIN ST', 'TOWN', 'PA', "
      "'19103', true FROM generate_series({0}::bigint, {1}::bigint) i;\n"
      "INSERT INTO leads (id, docket_number, case_type, filing_date, county, defendant_id, phase1_status) "
      "SELECT i, 'MJ-' || i, 'Criminal', '2023-03-15', 'Testcounty', i * 2, 'complete' "
      "FROM generate_series({0}::bigint, {1}::bigint) i;\n",
      first, first + kClaims - 1));
  exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, validated) "
       "SELECT gen_random_uuid()::text, $1, $2, i, 'MJ-' || i, '2024-01-01T00:00:00+00:00', true "
       "FROM generate_series($3::bigint, $4::bigint) i",
       db::pg::Params().add(m.tenant_id).add(m.user_id).add(first).add(first + kClaims - 1));
  // Reads the ids back because the database made them.
  const auto ids = Json::parse(count("SELECT json_agg(id)::text FROM claimed_leads WHERE tenant_id = $1", m.tenant_id))
                       .get<std::vector<std::string>>();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kClaims));

  // The sequence counts the marks of this tenant as the trigger sees them. At 5001, the last row,
  // it raises, after 5000 rows have already been updated.
  exec("CREATE SEQUENCE kv_marks_seen");
  exec("CREATE OR REPLACE FUNCTION kv_refuse_last_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.exported AND NEW.tenant_id = '" + m.tenant_id + "' AND nextval('kv_marks_seen') = " +
       std::to_string(kClaims) + " THEN RAISE EXCEPTION 'last mark refused'; END IF; RETURN NEW; END $$");
  exec("CREATE TRIGGER kv_refuse_last_mark BEFORE UPDATE ON claimed_leads FOR EACH ROW "
       "EXECUTE FUNCTION kv_refuse_last_mark()");
  const auto path = granted("all_or_none.csv");
  // Only the export's own stderr is captured. The capture has to end before the assertions, so
  // that their messages are not swallowed.
  testing::internal::CaptureStderr();
  auto r = d.call("export_claimed_leads_with_presort", export_args(ids, path));
  const auto err = testing::internal::GetCapturedStderr();
  // Removed before the first ASSERT, which could leave the test early and let the trigger break
  // later tests.
  exec("DROP TRIGGER kv_refuse_last_mark ON claimed_leads");
  exec("DROP FUNCTION kv_refuse_last_mark()");
  exec("DROP SEQUENCE kv_marks_seen");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(Json::parse(r.body)["total_leads"], kClaims);
  // One line for each claim and the header: the file is complete although the marking failed.
  EXPECT_EQ(read_csv(path).size(), static_cast<std::size_t>(kClaims) + 1);
  // The 5000 marks made before the refused one must be rolled back with it.
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");
  EXPECT_NE(err.find("[Export] Failed to mark leads as exported: "), std::string::npos) << err;
  EXPECT_NE(err.find("last mark refused"), std::string::npos) << err;

  // Without the fault one export marks every claim.
  ok("export_claimed_leads_with_presort", export_args(ids, granted("all.csv")));
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id),
            std::to_string(kClaims));
}

TEST_F(PresortCommandsTest, CloudExportStoresTheFileAndCountsBothUsages) {
  ASSERT_NE(s3_fixture::server(), nullptr);
  commands::register_storage_commands(d);
  auto m = tenant_with("123456789");
  // Adds a user of this tenant in the given role with a login mapping, and returns the subject to
  // sign in with.
  auto person = [&](const char* role) {
    auto user = users_fixture::add_user({.tenant_id = m.tenant_id, .role = role});
    users_fixture::add_mapping("auth0|" + user, "user", user);
    return "auth0|" + user;
  };
  const auto admin = person("admin"), viewer = person("viewer");
  test_support::sign_in(admin);
  // Storage is enabled as the admin before the viewer tries to export, so the refusal below is
  // about the viewer's write permission.
  ok("storage_enable", "{}");
  auto ids = add_pieces(m, join({many("19103", 2, "0001"), {{"1910"}}}));
  const auto args = preview_args(ids, "first-class", true);

  // A viewer may not write under "exports/": the upload fails and the serials are rolled back.
  test_support::sign_in(viewer);
  auto refused = error("export_claimed_leads_cloud_with_presort", args);
  EXPECT_TRUE(refused.starts_with(
      "Failed to upload to cloud storage: PermissionDenied(\"User does not have write permission for exports/"))
      << refused;
  EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id), "0");

  sign_in(m);
  auto r = ok("export_claimed_leads_cloud_with_presort", args);
  const std::string cloud_path = r["cloud_path"];
  // "exports/" takes 8 characters and a 15-character prefix follows, which puts "_presort_export_"
  // at position 23.
  EXPECT_TRUE(cloud_path.starts_with("exports/") && cloud_path.find("_presort_export_") == 23) << cloud_path;
  EXPECT_EQ(r["total_leads"], 3);
  EXPECT_EQ(r["presorted_count"], 2);
  EXPECT_EQ(r["excluded_count"], 1);
  auto [status, body] = s3_fixture::fetch(r["download_url"]);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.starts_with("Presort_Level,Bundle_ID,Bundle_Sequence,Tray_Label,IMB_Barcode,IMB_Routing_Code,")) << body;
  // Two pieces of one ZIP are too few for a bundle of their own, so they go into the mixed one.
  // Serial 000001 also shows that the refused upload used up no number.
  EXPECT_NE(body.find("Mixed AADC,MIXED-1,1,MIXED AADC,=\"00040123456789000001191030001\",=\"191030001\","),
            std::string::npos)
      << body;
  // The descending order puts presort before export_cloud. The first counts the 2 presorted
  // pieces, the second counts 1 for the file.
  EXPECT_EQ(count("SELECT string_agg(event_type || ' ' || quantity, ',' ORDER BY event_type DESC) FROM usage_events "
                  "WHERE tenant_id = $1 AND event_type IN ('presort', 'export_cloud')",
                  m.tenant_id),
            "presort 2,export_cloud 1");
  // The excluded lead is a line of the file too, so 3 claims are marked but only 2 serials taken.
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "3");
  EXPECT_EQ(count("SELECT count(*) FROM imb_serial_numbers WHERE tenant_id = $1", m.tenant_id), "2");
}

// Once the object is stored only the mark fails: the answer is the stored file, the failure
// goes to stderr, and the usage and the webhook are recorded as for any export.
TEST_F(PresortCommandsTest, CloudExportWhoseMarkFailsAnswersTheStoredFile) {
  ASSERT_NE(s3_fixture::server(), nullptr);
  commands::register_storage_commands(d);
  auto m = tenant_with("123456789");
  auto admin = users_fixture::add_user({.tenant_id = m.tenant_id, .role = "admin"});
  users_fixture::add_mapping("auth0|" + admin, "user", admin);
  test_support::sign_in("auth0|" + admin);
  ok("storage_enable", "{}");
  test_support::WebhookReceiver hook;
  ASSERT_EQ(hook.error(), "");
  // Subscribes the local receiver to the export event. It must be there before the export runs.
  exec("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, updated_at) "
       "VALUES ($1, $2, 'hook', $3, true, '[\"lead_exported\"]', $4, $4)",
       db::pg::Params().add(core::random_uuid()).add(m.tenant_id).add(hook.url()).add(core::now_rfc3339()));
  auto ids = add_pieces(m, many("19103", 2));
  // Refuses every mark of this tenant, while updates of other tenants' claims pass.
  exec("CREATE OR REPLACE FUNCTION kv_refuse_cloud_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.exported AND NEW.tenant_id = '" + m.tenant_id + "' THEN RAISE EXCEPTION 'marking refused'; END IF; "
       "RETURN NEW; END $$");
  exec("CREATE TRIGGER kv_refuse_cloud_mark BEFORE UPDATE ON claimed_leads FOR EACH ROW "
       "EXECUTE FUNCTION kv_refuse_cloud_mark()");
  testing::internal::CaptureStderr();
  auto r = d.call("export_claimed_leads_cloud_with_presort", preview_args(ids, "first-class", true));
  const auto err = testing::internal::GetCapturedStderr();
  // Dropped before the assertions, so an early return cannot leave the trigger in the shared
  // table.
  exec("DROP TRIGGER kv_refuse_cloud_mark ON claimed_leads");
  exec("DROP FUNCTION kv_refuse_cloud_mark()");

  ASSERT_TRUE(r.ok) << r.body;
  const auto result = Json::parse(r.body);
  EXPECT_EQ(result["total_leads"], 2);
  auto [status, body] = s3_fixture::fetch(result["download_url"]);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("=\"00040123456789000001" "19103\""), std::string::npos) << body;
  EXPECT_NE(err.find("[Export] Failed to mark leads as exported: "), std::string::npos) << err;
  EXPECT_NE(err.find("marking refused"), std::string::npos) << err;
  EXPECT_EQ(count("SELECT count(*) FROM claimed_leads WHERE tenant_id = $1 AND exported", m.tenant_id), "0");
  EXPECT_EQ(count("SELECT string_agg(event_type || ' ' || quantity, ',' ORDER BY event_type DESC) FROM usage_events "
                  "WHERE tenant_id = $1 AND event_type IN ('presort', 'export_cloud')",
                  m.tenant_id),
            "presort 2,export_cloud 1");
  // The delivery may come after the command's answer, so the test waits up to five seconds. Only
  // then is there a request for back() to return.
  ASSERT_TRUE(hook.wait_for(1, std::chrono::seconds(5)));
  // For a cloud export the event carries the download URL as its file path.
  EXPECT_EQ(Json::parse(hook.requests().back().body)["data"]["file_path"], result["download_url"]);
}

// A stored file whose counter update fails is an export done: it succeeds, its serials stay
// taken and the count is owed.
TEST_F(PresortCommandsTest, CloudFileStoredWhileItsCountFailsSucceedsAndKeepsItsSerials) {
  ASSERT_NE(s3_fixture::server(), nullptr);
  commands::register_storage_commands(d);
  auto m = tenant_with("123456789");
  auto admin = users_fixture::add_user({.tenant_id = m.tenant_id, .role = "admin"});
  users_fixture::add_mapping("auth0|" + admin, "user", admin);
  test_support::sign_in("auth0|" + admin);
  ok("storage_enable", "{}");
  auto ids = add_pieces(m, many("19103", 2));
  const auto args = preview_args(ids, "first-class", true);
  // The object is stored, then the counter update of this tenant fails.
  exec("CREATE OR REPLACE FUNCTION refuse_usage() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'usage refused'; END$$");
  // The condition limits the refusal to changes of used_bytes for this tenant, so the update that
  // sets recount_owed on the same row still passes.
  exec(fmt::format("CREATE TRIGGER refuse_usage BEFORE UPDATE ON storage_usage FOR EACH ROW "
                   "WHEN (OLD.tenant_id = '{}' AND NEW.used_bytes <> OLD.used_bytes) EXECUTE FUNCTION refuse_usage()",
                   m.tenant_id));
  auto first = ok("export_claimed_leads_cloud_with_presort", args);
  exec("DROP TRIGGER refuse_usage ON storage_usage");
  EXPECT_EQ(s3_fixture::fetch(first["download_url"]).first, 200);
  // The stored object is not in the counter yet; this flag records that it has to be counted
  // again.
  EXPECT_EQ(count("SELECT recount_owed::text FROM storage_usage WHERE tenant_id = $1", m.tenant_id), "true");
  // A 9-digit Mailer ID gives 6-digit serials. Both stay reserved, because the file that carries
  // them exists.
  EXPECT_EQ(count("SELECT string_agg(serial_number, ',' ORDER BY serial_number) FROM imb_serial_numbers "
                  "WHERE tenant_id = $1",
                  m.tenant_id),
            "000001,000002");
  // The next export does not issue the stored file's barcodes again.
  auto r = ok("export_claimed_leads_cloud_with_presort", args);
  auto [status, body] = s3_fixture::fetch(r["download_url"]);
  EXPECT_EQ(status, 200);
  // The same two claims get new serials from 3 on; 1 and 2 are already on the barcodes of the
  // first file.
  EXPECT_NE(body.find("=\"00040123456789000003" "19103\""), std::string::npos) << body;
}

}  // namespace
