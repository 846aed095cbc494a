// Shared set-up of the enrichment and validation tests: the pipeline fixture's databases and
// dispatcher with these commands registered, a signed-in member, catalogue leads whose
// defendant row the test shapes, claims of them, the two stand-in web functions wired into the
// settings, and the events the run broadcast.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../commands/claimed_leads/claimed_fixture.h"
#include "commands/enrichment.h"
#include "commands/validation.h"
#include "core/uuid.h"
#include "enrichment/pipeline.h"
#include "support/web_function.h"

namespace enrich_fixture {

using claimed_fixture::catalogue_exec;
using test_support::WebFunction;

// A catalogue lead (id) whose defendant person has id = lead id; absent fields are NULL.
struct Defendant {
  std::optional<std::string> first = "Dee";
  std::optional<std::string> last = "Fendant";
  std::optional<std::string> street = "1 Main St";
  std::optional<std::string> city = "Erie";
  std::optional<std::string> state = "PA";
  std::optional<std::string> zip = "16501";
  std::optional<std::string> docket_city = std::nullopt;
  // In the enrichment request a docket state or zip outranks the person's own, and an empty string
  // counts as a value, so null and "" give different bodies.
  std::optional<std::string> docket_state = std::nullopt;
  std::optional<std::string> docket_zip = std::nullopt;
  // Setting this to true or false also makes add_lead store a validated_street; only null leaves
  // that column NULL.
  std::optional<bool> validated = std::nullopt;
  std::optional<bool> deliverable = std::nullopt;
  bool has_person = true;  // false: the lead has no defendant id
};

// Writes a value as an SQL literal, doubling single quotes: O'Neil becomes 'O''Neil'. Null becomes
// the bare word NULL while "" becomes '', which keeps the two apart in the database.
inline std::string lit(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// Callers must pass a real optional: a bare string literal converts to both overloads and would be
// ambiguous.
inline std::string lit(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "NULL"; }

// The static is one object for the whole test program, even though several files include this
// header, so ids do not repeat within a run. The first one is 910001.
inline std::int64_t next_lead_id() {
  static std::int64_t id = 910'000;
  return ++id;
}

// Writes the person ahead of the lead that refers to it and sends both statements in one call. The
// returned id serves as lead id and, if there is a person, as person id.
inline std::int64_t add_lead(const Defendant& d = {}) {
  const auto id = next_lead_id();
  std::string sql;
  if (d.has_person)
    sql += fmt::format(
        "INSERT INTO persons (id, given_name, surname, is_organization, street, city, state, zip, docket_city, "
        "docket_state, docket_zip, address_validated, address_deliverable, validated_street) "
        "VALUES ({}, {}, {}, false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});\n",
        id, lit(d.first), lit(d.last), lit(d.street), lit(d.city), lit(d.state), lit(d.zip), lit(d.docket_city),
        lit(d.docket_state), lit(d.docket_zip), lit(d.validated), lit(d.deliverable),
        d.validated ? lit(std::optional<std::string>("STORED ST")) : "NULL");
  // Lead 910001 gets docket number MJ-910001, the same text claim() writes into its row.
  sql += fmt::format(
      "INSERT INTO leads (id, docket_number, case_type, filing_date, county, defendant_id, phase1_status) "
      "VALUES ({0}, 'MJ-{0}', 'Criminal', '2023-03-15', 'Testcounty', {1}, 'complete');\n",
      id, d.has_person ? std::to_string(id) : "NULL");
  catalogue_exec(sql);
  return id;
}

// One event as broadcast: its name and payload.
struct Event {
  std::string name;
  // Not necessarily an object: enrichment:rate-limited carries a bare number.
  codec::Json payload;
};

class RunTest : public claimed_fixture::CommandsTest {
 protected:
  // The base class sets up first, then the commands are registered and a member is signed in. A
  // failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    CommandsTest::SetUp();
    commands::register_enrichment_commands(d);
    commands::register_validation_commands(d);
    member = claimed_fixture::add_member();
    claimed_fixture::sign_in(member);
    ASSERT_EQ(enrich_fn.error(), "");
    ASSERT_EQ(validate_fn.error(), "");
    ::setenv("ENRICHMENT_API_URL", enrich_fn.url().c_str(), 1);
    ::setenv("VALIDATION_API_URL", validate_fn.url().c_str(), 1);
    ::setenv("ENRICHMENT_API_KEY", "test-key", 1);
    // Subscribed before the test body runs, so that drain() also sees the first progress event of
    // a run.
    events = app.events().subscribe();
  }
  // The environment belongs to the whole process, so values left here would leak into later tests.
  // Unsetting a name that a test has already removed does no harm.
  void TearDown() override {
    ::unsetenv("ENRICHMENT_API_URL");
    ::unsetenv("VALIDATION_API_URL");
    ::unsetenv("ENRICHMENT_API_KEY");
    CommandsTest::TearDown();
  }

  // A claim of the member's tenant on this lead.
  std::string claim(std::int64_t lead_id, std::optional<bool> enriched = false, const std::string& tenant = {},
                    const std::string& user = {}) {
    const std::string id = core::random_uuid();
    // An empty tenant or user means the signed-in member's. A null enriched is stored as NULL,
    // which flag() reads as false.
    users_fixture::exec(
        "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, enriched) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        db::pg::Params()
            .add(id)
            .add(tenant.empty() ? member.tenant_id : tenant)
            .add(user.empty() ? member.user_id : user)
            .add(lead_id)
            .add(fmt::format("MJ-{}", lead_id))
            .add(enriched));
    return id;
  }

  // A column name cannot be a bound parameter, so it is formatted into the statement and must be a
  // literal from the test. The claim id is bound.
  bool flag(const std::string& claim_id, std::string_view column) {
    return users_fixture::value(fmt::format("SELECT coalesce({}, false)::text FROM claimed_leads WHERE id = $1", column),
                                db::pg::Params().add(claim_id)) == "true";
  }

  // Sums quantities and does not count rows, for the signed-in member's tenant only. The coalesce
  // gives "0" when there are no rows, so stoll has a number to read.
  std::int64_t usage(std::string_view event_type) {
    return std::stoll(users_fixture::value(
        "SELECT coalesce(sum(quantity), 0)::text FROM usage_events WHERE tenant_id = $1 AND event_type = $2",
        db::pg::Params().add(member.tenant_id).add(event_type)));
  }

  // Every event broadcast since the last call.
  std::vector<Event> drain() {
    std::vector<Event> out;
    // A wait of zero ends the loop as soon as nothing is queued, so call this after the command
    // has returned.
    while (auto frame = events->next(std::chrono::milliseconds(0))) {
      const auto name_at = frame->find("event: ");
      const auto data_at = frame->find("data: ");
      // A frame lacking either line is not a named event and is skipped.
      if (name_at == std::string::npos || data_at == std::string::npos) continue;
      const auto name_end = frame->find('\n', name_at);
      const auto data_end = frame->find('\n', data_at);
      // 7 and 6 are the lengths of "event: " and "data: ". For "event: x" followed by "data: 1" on
      // the next line, the name runs from 7 to 8 and gives x. Just one data line is read, so a
      // payload must fit on it.
      out.push_back({frame->substr(name_at + 7, name_end - name_at - 7),
                     codec::Json::parse(frame->substr(data_at + 6, data_end - data_at - 6))});
    }
    return out;
  }
  // Keeps the broadcast order, so front() and back() of the result are the first and last event of
  // that name.
  static std::vector<Event> named(const std::vector<Event>& all, std::string_view name) {
    std::vector<Event> out;
    for (const auto& e : all)
      if (e.name == name) out.push_back(e);
    return out;
  }

  // extra is raw JSON text for one or more members, without a leading comma. It is placed before
  // the closing brace.
  std::string ids_arg(const std::vector<std::string>& ids, std::string_view extra = "") {
    codec::Json j = codec::Json::object();
    j["claimedLeadIds"] = ids;
    std::string text = codec::dump(j);
    if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
    return text;
  }
  // The inner braces make a key and value pair, so the result is an object. Tests that add members
  // rely on its last character being the closing brace.
  static std::string id_arg(const std::string& id) { return codec::dump(codec::Json{{"claimedLeadId", id}}); }

  // Default owner for claim() and the tenant usage() asks about; set anew in each SetUp.
  claimed_fixture::Member member;
  // Members of the fixture, which GoogleTest builds afresh for each test, so arrivals and scripted
  // replies do not carry over.
  WebFunction enrich_fn{WebFunction::Kind::Enrichment, leads_fixture::catalogue().owner_url};
  WebFunction validate_fn{WebFunction::Kind::Validation, leads_fixture::catalogue().owner_url};
  std::shared_ptr<shell::EventHub::Subscription> events;
};

}  // namespace enrich_fixture
