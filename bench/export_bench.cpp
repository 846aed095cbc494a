// The claimed-lead export to a file on a tenant holding 100,000 claims, with 5 rule columns and
// every defendant's gender in the local gender.db, against PostgreSQL's own COPY (...) TO STDOUT
// WITH CSV of the same base columns in the same run. Prints both wall times, their ratio and the
// process's peak resident memory during the export. Goal: at most 2x the COPY. Then the same
// export with a "lead_exported" webhook subscribed, delivered to a receiver in a child process
// that reads the whole body: the envelope's size and the export process's peak resident memory
// beside it. Goal: a peak below 3x the envelope.
//   KV_BENCH_CLAIMS  claims exported (default 100000)
#include <sqlite3.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/session.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/export.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/mod.h"
#include "keystore/keystore.h"
#include "shell/dispatcher.h"
#include "shell/file_grants.h"
#include "support/discarding_receiver.h"
#include "support/pg_server.h"

namespace {

// Runs setup SQL and prints its error; main stops on false, since an export over partly loaded
// data would give meaningless times.
bool run(const std::string& url, const std::string& sql) {
  auto r = test_support::PgServer::exec(url, sql);
  if (!r) std::fprintf(stderr, "setup failed: %s\n", r.error().text.c_str());
  return bool(r);
}

// The base columns of the export as one COPY, written to `out`; the bytes copied, -1 on failure.
long long copy_base_columns(const std::string& url, int claims, const std::filesystem::path& out) {
  // A plain libpq connection of its own, so the baseline carries no cost of the pool or the
  // dispatcher. PQconnectdb hands back an object even when connecting fails, hence PQfinish on the
  // error path too.
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "copy connect: %s\n", PQerrorMessage(c));
    PQfinish(c);
    return -1;
  }
  // Yields exactly one row per lead, as the export does per claim: the hearing subquery is cut to
  // one row, the charge subquery is an aggregate and the others join on id. The left joins keep
  // leads without a defendant, judge or charges. The primary charge is the first by sequence
  // number, and a zip such as 17101-1234 is cut to 17101. The claim limit is the only format
  // placeholder, so any other brace added here must be doubled.
  const std::string sql = fmt::format(R"SQL(COPY (
SELECT l.docket_number, l.case_caption, l.case_type, l.case_status, l.filing_date, l.county, l.court_office,
       TRIM(COALESCE(j.honorific_prefix || ' ', '') || COALESCE(j.given_name, j.first_initial, '') || ' ' ||
            COALESCE(j.middle_name, j.middle_initials, '') || ' ' || j.surname), d.given_name || ' ' || d.surname,
       d.given_name, d.middle_name, d.surname, d.generational_suffix, d.docket_city, d.docket_state, d.docket_zip,
       d.street, d.city, d.state, split_part(d.zip, '-', 1), d.phone, d.email, d.validated_street, d.validated_city,
       d.validated_state, d.validated_zip, d.validated_zip4, CASE WHEN d.address_deliverable THEN 'Yes' ELSE 'No' END,
       p.given_name || ' ' || p.surname, NULL::text, ch.primary_charge, ch.codes, ch.all_charges, l.arresting_agency,
       l.township, nh.event_date, nh.event_time, l.claim_amount, l.docket_sheet_url, pa.name, 'Yes', 'No'
FROM leads l
LEFT JOIN LATERAL (SELECT ce.event_date, ce.event_time FROM calendar_events ce WHERE ce.lead_id = l.id
                   ORDER BY ce.event_date DESC NULLS LAST LIMIT 1) nh ON true
LEFT JOIN LATERAL (SELECT (array_agg(s.description ORDER BY lc.sequence_number))[1] AS primary_charge,
                          string_agg(s.full_code, '; ' ORDER BY lc.sequence_number) AS codes,
                          string_agg(s.full_code || ' (' || COALESCE(lc.grade, '') || ') - ' || s.description, '; '
                                     ORDER BY lc.sequence_number) AS all_charges
                   FROM lead_charges lc LEFT JOIN statutes s ON lc.statute_id = s.id WHERE lc.lead_id = l.id) ch ON true
LEFT JOIN persons d ON l.defendant_id = d.id
LEFT JOIN persons p ON l.plaintiff_id = p.id
LEFT JOIN attorneys pa ON l.plaintiff_attorney_id = pa.id
LEFT JOIN judges j ON l.judge_id = j.id
WHERE l.id BETWEEN 1 AND {}) TO STDOUT WITH CSV HEADER)SQL",
                                      claims);
  PGresult* r = PQexec(c, sql.c_str());
  // For a COPY to the client, success is PGRES_COPY_OUT and not a finished command; the rows are
  // still to be read.
  if (PQresultStatus(r) != PGRES_COPY_OUT) {
    std::fprintf(stderr, "copy: %s\n", PQerrorMessage(c));
    PQclear(r);
    PQfinish(c);
    return -1;
  }
  PQclear(r);
  std::ofstream file(out, std::ios::binary);
  long long bytes = 0;
  char* buf = nullptr;
  int n;
  // With 0 as the last argument the call blocks until a whole row is there and returns its length,
  // then -1 when the copy is done. libpq allocates each buffer, so each must go back through
  // PQfreemem.
  while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
    file.write(buf, n);
    bytes += n;
    PQfreemem(buf);
  }
  while ((r = PQgetResult(c))) PQclear(r);
  // The loop above has drained the results until null, which ends the COPY properly before the
  // connection is closed.
  PQfinish(c);
  return bytes;
}

}  // namespace

int main() {
  const int claims = std::getenv("KV_BENCH_CLAIMS") ? std::atoi(std::getenv("KV_BENCH_CLAIMS")) : 100'000;
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  const std::string leads_url = pg.create_database("export_bench_leads");
  std::printf("generating a catalogue of %d leads...\n", claims);
  // The catalogue has exactly as many leads as there will be claims, so every lead is exported
  // once and the COPY covers the same set.
  if (!bench::seed_catalogue(leads_url, claims, true, "ANALYZE;")) return 1;
  const std::string app_url = pg.create_database("export_bench_app");
  auto app_db = db::app_db::init_app_database(app_url);
  auto leads_db = db::leads_db::LeadsDatabase::connect(leads_url);
  if (!app_db || !leads_db) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  const std::string tenant = core::random_uuid(), user = core::random_uuid();
  std::string rules;
  // Each text is placed between single quotes in the SQL below and so must not contain one itself.
  // The last value, 1,5, holds a comma and therefore needs quoting in a CSV field.
  const char* actions[] = {R"({"type":"set_value","value":"Mailer A"})",
                           R"({"type":"copy_field","source_field":"predicted_gender"})",
                           R"({"type":"copy_field","source_field":"zip"})",
                           R"({"type":"copy_field","source_field":"court"})",
                           R"({"type":"set_value","value":"1,5"})"};
  // Rule i writes column 'Rule i' at sort position i. The doubled braces come out single, giving
  // conditions of {"logic":"always","clauses":[]}, while braces inside the action are left alone
  // because it is passed as an argument.
  for (int i = 0; i < 5; ++i)
    rules += fmt::format(
        "INSERT INTO export_rules (id, tenant_id, name, target_column, conditions_json, action_json, fallback_json, "
        "sort_order) VALUES (gen_random_uuid()::text, '{0}', 'r{1}', 'Rule {1}', "
        "'{{\"logic\":\"always\",\"clauses\":[]}}', '{2}', '{{\"type\":\"empty\"}}', {1});",
        tenant, i, actions[i]);
  // The tenant goes in before the rows that carry its id, and the rules are appended after it.
  // Claim g is for lead g; even ones are marked enriched and multiples of three validated, so lead
  // 6 is both and lead 1 neither.
  if (!run(app_url, fmt::format(
                        "INSERT INTO tenants (id, name) VALUES ('{0}', 'Bench');"
                        "INSERT INTO users (id, tenant_id, email, first_name, last_name) "
                        "VALUES ('{1}', '{0}', 'b@bench.test', 'B', 'Ench');"
                        "INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ('sub-{1}', 'user', '{1}');"
                        "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number, claimed_at, enriched, "
                        "validated) SELECT gen_random_uuid()::text, '{0}', '{1}', g, 'D-' || g, "
                        "to_char(timestamp '2024-01-01' + g * interval '1 second', 'YYYY-MM-DD\"T\"HH24:MI:SS') || "
                        "'+00:00', g % 2 = 0, g % 3 = 0 FROM generate_series(1, {2}) g; {3} ANALYZE;",
                        tenant, user, claims, rules)))
    return 1;

  // Every name the export asks for, in gender.db.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kv_export_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Opened before the SQLite block below, which inserts into countries and gender_mappings without
  // creating them.
  auto gender = db::GenderDatabase::open(dir.string());
  if (!gender) return 1;
  // Takes the given name, or the first word of the surname when it is blank, in upper case: an
  // empty given name with surname Smith Jones gives SMITH. The distinct names come back as one
  // text separated by line feeds, which the loop below splits again.
  auto names = leads_db->pool->exec(
      "SELECT string_agg(DISTINCT upper(COALESCE(NULLIF(trim(given_name), ''), split_part(trim(surname), ' ', 1))), "
                 "chr(10)) FROM persons");
  {
    sqlite3* s = nullptr;
    sqlite3_open((dir / "gender.db").c_str(), &s);
    // One transaction around all the inserts spares a commit to disk per name. Country 1 is added
    // first because each mapping refers to it.
    sqlite3_exec(s, "BEGIN; INSERT INTO countries (id, code) VALUES (1, 'US');", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "INSERT OR IGNORE INTO gender_mappings VALUES (?, 'F', 1)", -1, &st, nullptr);
    // A failed query, no row and SQL NULL all end up as an empty text, for which the loop does not
    // run.
    std::string all = names && names->size() > 0 ? names->opt_text(0, 0).value_or(std::nullopt).value_or("") : "";
    std::size_t from = 0, count = 0;
    while (from < all.size()) {
      auto to = all.find('\n', from);
      // The last name has no line feed after it, so it ends at the end of the text. In "ANN" and
      // "BO" joined by one, the first ends at 3 and the second runs from 4 to 6; `from` then
      // becomes 7 and the loop stops.
      if (to == std::string::npos) to = all.size();
      const std::string name = all.substr(from, to - from);
      // SQLITE_TRANSIENT makes SQLite take its own copy, as `name` lives for one pass only. The
      // reset after the step is needed before the statement can be bound again.
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
      from = to + 1;
      ++count;
    }
    // The statement has to be finalized before the connection closes, since sqlite3_close refuses
    // while one is still open.
    sqlite3_finalize(st);
    sqlite3_exec(s, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(s);
    std::printf("gender.db holds %zu names\n", count);
  }

  shell::App app(4);
  shell::Dispatcher d(app);
  auto state = std::make_shared<AppState>();
  state->app_db = *app_db;
  state->leads_db = *leads_db;
  state->gender_db = *gender;
  // The key directory is created before the keystore is opened on it.
  std::filesystem::create_directories(dir / "keys");
  state->keystore = keystore::Keystore::open((dir / "keys").string());
  state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
  app.manage(state);
  commands::register_export_commands(d);
  {
    auth::AuthSession s;
    s.access_token = "bench";
    s.claims.sub = "sub-" + user;
    auth::SessionSlot::instance().store(std::move(s));
  }
  // PostgreSQL builds the JSON array itself, so its text can go unchanged into the command's
  // arguments. json_agg over no rows is NULL, which becomes an empty array below.
  auto ids = app_db->pool->exec(fmt::format("SELECT json_agg(id) FROM claimed_leads WHERE tenant_id = '{}'", tenant));
  if (!ids) return 1;
  const std::string args_tail = ids->opt_text(0, 0).value_or(std::nullopt).value_or("[]");

  const auto copy_file = dir / "copy.csv", export_file = dir / "export.csv";
  long long copy_bytes = 0;
  // The time includes connecting and writing the file, so both sides are measured down to a CSV on
  // the same disk directory.
  const double copy_ms = bench::time_ms([&] { copy_bytes = copy_base_columns(leads_url, claims, copy_file); });

  // The path is granted before the export that writes to it, and again before the second export.
  shell::file_grants().grant(export_file);
  // Dumping the path as a JSON string adds the quotes and escapes any special characters. The ids
  // are already JSON and go in as they are.
  const std::string args = fmt::format(R"({{"claimedLeadIds":{},"filePath":{},"ruleIds":null}})", args_tail,
                                       codec::dump(codec::Json(export_file.string())));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak resident size
  // Writing 5 to clear_refs sets VmHWM back to the current resident size, so the peak read after
  // the call belongs to the export and not to the setup.
  const long rss_before = bench::proc_status_kib(::getpid(), "VmRSS");
  // When each phase began, from the progress events.
  auto events = app.events().subscribe();
  // Written by the watcher alone and read only after it has been joined, so it needs no lock.
  std::vector<std::pair<std::string, double>> phases;
  const auto t0 = std::chrono::steady_clock::now();
  // Notes the time at which each of three progress messages arrives, counted from t0, which is
  // taken before the thread starts. The texts must match the command's messages exactly, or the
  // phase is missing from the report.
  std::thread watcher([&] {
    while (auto frame = events->next(std::chrono::seconds(600))) {
      for (const char* m : {"Fetching lead records...", "Fetching charges and details...", "Predicting genders..."})
        if (frame->find(m) != std::string::npos)
          phases.emplace_back(m, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  std::string answer;
  const double export_ms = bench::time_ms([&] {
    auto r = d.call("export_claimed_leads_csv", args);
    answer = r.body;
    if (!r.ok) std::fprintf(stderr, "export failed: %s\n", r.body.c_str());
  });
  const long peak = bench::proc_status_kib(::getpid(), "VmHWM");
  // The subscription is closed before the join so that the watcher stops waiting for another
  // event; joining first could block for the whole 600 s wait.
  events->close();
  watcher.join();

  std::printf("COPY (...) TO STDOUT WITH CSV:   %8.0f ms  (%lld bytes)\n", copy_ms, copy_bytes);
  std::printf("export_claimed_leads_csv:        %8.0f ms  (%lld bytes, %s)\n", export_ms,
              static_cast<long long>(std::filesystem::file_size(export_file)), answer.substr(answer.size() - 20).c_str());
  // Below 1 the export is the faster one; 3000 ms against a COPY of 2000 ms prints 1.50.
  std::printf("ratio export / COPY:             %8.2f   (goal at most 2)\n", export_ms / copy_ms);
  for (const auto& [message, at] : phases) std::printf("  %-34s at %8.0f ms\n", message.c_str(), at);
  std::printf("resident memory: %ld KiB before, peak %ld KiB during the export\n", rss_before, peak);

  // The same export with a subscribed webhook.
  test_support::DiscardingReceiver receiver;
  if (!receiver.error().empty()) {
    std::fprintf(stderr, "receiver: %s\n", receiver.error().c_str());
    return 1;
  }
  // Added only now, so the first export ran without a subscriber. The receiver is already up
  // because its address goes into the row.
  if (!run(app_url, fmt::format("INSERT INTO webhooks (id, tenant_id, name, url, enabled, events, created_at, "
                                "updated_at) VALUES (gen_random_uuid()::text, '{0}', 'bench', '{1}', true, "
                                "'[\"lead_exported\"]', '{2}', '{2}')",
                                tenant, receiver.url(), core::now_rfc3339())))
    return 1;
  shell::file_grants().grant(export_file);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // This start value includes whatever memory the process kept from the first export.
  const long hooked_before = bench::proc_status_kib(::getpid(), "VmRSS");
  const double hooked_ms = bench::time_ms([&] {
    auto r = d.call("export_claimed_leads_csv", args);
    if (!r.ok) std::fprintf(stderr, "export failed: %s\n", r.body.c_str());
  });
  const long hooked_peak = bench::proc_status_kib(::getpid(), "VmHWM");
  // Waits up to a minute for the delivery, of which only the size is used. The check for zero also
  // protects the divisions below.
  const auto envelope = receiver.next_body(std::chrono::seconds(60));
  if (!envelope || *envelope == 0) {
    std::fprintf(stderr, "no delivery reached the receiver\n");
    return 1;
  }
  std::printf("export_claimed_leads_csv with a lead_exported webhook: %8.0f ms, envelope %zu bytes\n", hooked_ms,
              *envelope);
  // Memory is in KiB and the envelope in bytes, hence the factor 1024: a peak of 300,000 KiB over
  // 150,000,000 bytes is 2.05x. The goal applies to this first ratio; the second subtracts the
  // start value to show the growth alone.
  std::printf("resident memory: %ld KiB before, peak %ld KiB = %.2fx the envelope (goal below 3x), "
              "%.2fx above the start\n",
              hooked_before, hooked_peak, hooked_peak * 1024.0 / *envelope,
              (hooked_peak - hooked_before) * 1024.0 / *envelope);
  std::filesystem::remove_all(dir);
  return 0;
}
