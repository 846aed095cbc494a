// Set-up of the lead export tests: the pipeline fixture (application database, catalogue,
// signed-in members) with the export and storage commands, a real gender.db whose only US name
// is JANE (F), the fake chat-completions service as the gender fallback, a catalogue fixture
// of two leads that exercise every cell rule, and helpers for events, files and rows.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../claimed_leads/claimed_fixture.h"
#include "commands/export.h"
#include "commands/storage.h"
#include "core/time.h"
#include "core/uuid.h"
#include "shell/file_grants.h"
#include "support/chat_completions.h"

namespace export_fixture {

using namespace claimed_fixture;
using codec::Json;

inline std::string join(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The start of a range of 1000 lead ids (and the names made from it) that no other call in
// this process got, so a test run again in one process (--gtest_repeat) adds new leads.
inline std::int64_t fresh_base() {
  static std::atomic<std::int64_t> next{2'000'000};
  return next.fetch_add(1'000);
}

// Two catalogue leads in the id range of `base`: A (base + 1) carries every field, B (base + 2)
// almost none. Safe to call once per base.
inline void add_export_leads(std::int64_t base) {
  const auto a = base + 1, b = base + 2;
  catalogue_exec(fmt::format(
      "INSERT INTO judges (id, given_name, middle_initials, surname) VALUES ({a}, 'Ann', 'B.', 'Carver');\n"
      "INSERT INTO attorneys (id, name) VALUES ({a}, 'Pat \"Ace\" Lawyer');\n"
      "INSERT INTO persons (id, given_name, middle_name, surname, generational_suffix, is_organization, phone, email, "
      "street, city, state, zip, validated_street, validated_city, validated_state, validated_zip, validated_zip4, "
      "address_deliverable, docket_city, docket_state, docket_zip) VALUES "
      "({pa}, 'Jane', 'Q', 'Doe', 'Jr', false, '555-0101', 'jane@example.test', '12 Elm St', 'Erie', 'PA', "
      "'16501-1234', '12 ELM ST', 'ERIE', 'PA', '16501', '1234', true, 'Erie', 'PA', '16501'),"
      "({pa} + 1, NULL, NULL, 'Commonwealth', NULL, true, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL),"
      "({pb}, NULL, NULL, '  SMITH JONES ', NULL, false, '555-0199', NULL, '9 Oak St', 'Erie', 'PA', '16502', "
      "'9 OAK ST', NULL, NULL, NULL, NULL, true, NULL, NULL, NULL);\n"
      "INSERT INTO leads (id, docket_number, case_caption, case_type, case_status, filing_date, county, court_office, "
      "docket_sheet_url, court_summary_url, defendant_id, plaintiff_id, judge_id, plaintiff_attorney_id, "
      "primary_charge, claim_amount, arresting_agency, township, phase1_status) VALUES "
      "({a}, 'CP-EX-{a}', E'Commonwealth v.  Doe,\\n Jane', 'Criminal', 'Active', '2024-02-03', 'Erie', "
      "'Court of Common Pleas - Carver', 'https://x.test/a?b=1,2', 'https://x.test/s', {pa}, {pa} + 1, {a}, {a}, "
      "'Burglary (lead)', 1500.00, 'Erie PD', 'Millcreek', 'complete'),"
      "({b}, 'CP-EX-{b}', NULL, NULL, NULL, NULL, 'Erie', 'Municipal Court', NULL, NULL, {pb}, NULL, NULL, NULL, "
      "NULL, 99.95, NULL, NULL, 'complete');\n"
      "INSERT INTO statutes (id, full_code, description) VALUES ({a}, '18 § 3502', 'Burglary'), "
      "({b}, '75 § 3802', 'DUI');\n"
      "INSERT INTO lead_charges (id, lead_id, sequence_number, statute_id, grade) VALUES ({a}, {a}, 1, {a}, 'F1'), "
      "({b}, {a}, 2, {b}, NULL);\n"
      "INSERT INTO calendar_events (id, lead_id, event_type, event_date, event_time) VALUES "
      "({a}, {a}, 'Trial', '2024-05-01', '09:30 AM');\n",
      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("pa", a * 2), fmt::arg("pb", b * 2)));
}

// The claimed-lead lines of A (enriched and validated) and B (neither), with `rules` appended.
inline std::string line_a(std::int64_t base, const std::vector<std::string>& rules) {
  std::vector<std::string> cells = {
      fmt::format("CP-EX-{}", base + 1), "\"Commonwealth v. Doe, Jane\"", "Criminal", "Active", "2024-02-03", "Erie",
      "Court of Common Pleas", "Ann B. Carver", "Jane Doe", "Jane", "Q", "Doe", "Jr", "Erie", "PA", "16501",
      "12 Elm St", "Erie", "PA", "16501", "555-0101", "jane@example.test", "12 ELM ST", "ERIE", "PA", "16501", "1234",
      "Yes", "Commonwealth", "F", "Burglary", "18 § 3502; 75 § 3802", "18 § 3502 (F1) - Burglary; 75 § 3802 - DUI",
      "Erie PD", "Millcreek", "2024-05-01", "09:30 AM", "1500", "\"https://x.test/a?b=1,2\"",
      "\"Pat \"\"Ace\"\" Lawyer\"", "Yes", "Yes"};
  cells.insert(cells.end(), rules.begin(), rules.end());
  return join(cells) + "\n";
}

inline std::string line_b(std::int64_t base, const std::vector<std::string>& rules) {
  std::vector<std::string> cells(42);
  cells[0] = fmt::format("CP-EX-{}", base + 2);
  cells[5] = "Erie";
  cells[6] = "Municipal Court";
  cells[8] = "SMITH JONES";
  cells[11] = "SMITH JONES";
  cells[29] = "M";
  cells[37] = "99.95";
  cells[40] = "No";
  cells[41] = "No";
  cells.insert(cells.end(), rules.begin(), rules.end());
  return join(cells) + "\n";
}

class ExportTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_EQ(fake.error(), "");
    fake.set_default(test_support::ChatReply::completion("M"));
    ::setenv("AI_API_URL", fake.url().c_str(), 1);
    ::setenv("AI_API_KEY", "kv-test-key", 1);
    ::setenv("AI_MODEL", "gender-model", 1);
    dir = std::filesystem::temp_directory_path() / ("kv_export_" + core::random_uuid());
    std::filesystem::create_directories(dir);
    auto gender = db::GenderDatabase::open(dir.string());
    ASSERT_TRUE(gender) << gender.error().text;
    sqlite3* db = nullptr;
    sqlite3_open((dir / "gender.db").c_str(), &db);
    sqlite3_exec(db, "INSERT INTO countries (id, code) VALUES (1, 'US'); "
                 "INSERT INTO gender_mappings VALUES ('JANE', 'F', 1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    app.state<AppState>()->gender_db = *gender;
    commands::register_export_commands(d);
    commands::register_storage_commands(d);
    events = app.events().subscribe();
  }
  void TearDown() override {
    CommandsTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A claim of the lead for the member, with its flags; answers the claim id.
  std::string claim(const Member& m, std::int64_t lead_id, bool enriched, bool validated,
                    const std::string& claimed_at = core::now_rfc3339()) {
    auto id = core::random_uuid();
    exec("INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, validated) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         db::pg::Params().add(id).add(m.tenant_id).add(m.user_id).add(lead_id).add(fmt::format("CP-EX-{}", lead_id))
             .add(claimed_at).add(enriched).add(validated));
    return id;
  }

  std::string add_rule(const Member& m, const std::string& column, const std::string& action, int order,
                       bool enabled = true) {
    auto id = core::random_uuid();
    exec("INSERT INTO export_rules (id, tenant_id, name, target_column, conditions_json, action_json, fallback_json, "
         "enabled, sort_order, created_at, updated_at) VALUES ($1, $2, $3, $4, '{\"logic\":\"always\",\"clauses\":[]}', "
         "$5, '{\"type\":\"empty\"}', $6, $7, $8, $8)",
         db::pg::Params().add(id).add(m.tenant_id).add("rule " + column).add(column).add(action).add(enabled).add(order)
             .add(core::now_rfc3339()));
    return id;
  }

  // The "export:progress" payloads broadcast since the last call.
  std::vector<Json> progress() {
    std::vector<Json> out;
    while (auto frame = events->next(std::chrono::milliseconds(0))) {
      const std::string head = "event: export:progress\ndata: ";
      if (!frame->starts_with(head)) continue;
      out.push_back(Json::parse(frame->substr(head.size(), frame->size() - head.size() - 2)));
    }
    return out;
  }

  // A path of the test folder as a save dialog grants it: good for one complete write.
  std::filesystem::path granted(const std::string& name) {
    auto p = dir / name;
    shell::file_grants().grant_once(p);
    return p;
  }

  std::string count_of(const std::string& sql, const std::string& tenant_id) {
    return value(sql, db::pg::Params().add(tenant_id));
  }

  static Json args(std::initializer_list<std::pair<const std::string, Json>> kv) {
    Json out = Json::object();
    for (const auto& [k, v] : kv) out[k] = v;
    return out;
  }

  test_support::ChatCompletionsServer fake;
  std::filesystem::path dir;
  std::shared_ptr<shell::EventHub::Subscription> events;
};

}  // namespace export_fixture
