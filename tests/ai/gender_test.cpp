// Gender data against a real gender.db and PostgreSQL: the local file, prediction local-first
// with the AI fallback and write-back, the synchronisation and the operator upload.
#include "ai/fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "ai/gender.h"
#include "commands/gender.h"
#include "db/app_db/gender_mappings.h"
#include "shell/file_grants.h"

namespace {

using ai_fixture::AiTest;
using codec::Json;
using test_support::ChatReply;
using users_fixture::exec;
using users_fixture::value;

// Runs SQL on the gender.db file of the test with its own connection.
std::string local(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "gender.db").c_str(), &db);
  std::string out;
  char* err = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** values, char**) {
        auto& s = *static_cast<std::string*>(o);
        for (int i = 0; i < n; ++i) s += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        s += ";";
        return 0;
      },
      &out, &err);
  if (err) {
    out = std::string("ERR ") + err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// The shared name-gender tables are emptied by every test that uses them.
class Gender : public AiTest {
 protected:
  void SetUp() override {
    AiTest::SetUp();
    exec("TRUNCATE gender_mappings, countries RESTART IDENTITY CASCADE");
  }
  std::string remote(const std::string& sql) { return value(sql); }
  std::optional<std::string> predict(std::string_view name) {
    auto r = ai::predict_gender(*state->gender_db, *state->app_db.pool, name);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::nullopt;
  }
};

TEST_F(Gender, OpeningCreatesTheSchemaOnceAndKeepsRows) {
  EXPECT_EQ(local(data_dir, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            "countries;gender_mappings;idx_gender_mappings_name;");
  EXPECT_EQ(ok("get_gender_db_status"), 0);
  local(data_dir, "INSERT INTO countries (id, code) VALUES (7, 'FR'); INSERT INTO gender_mappings VALUES ('ANNE', 'F', 7), ('X', 'M', NULL), ('X', 'F', NULL)");
  // The pool's connections enforce foreign keys: there is no country 99.
  auto refused = state->gender_db->save_mapping("BOB", "M", 99);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("FOREIGN KEY"), std::string::npos) << refused.error().text;
  auto again = db::GenderDatabase::open(data_dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->count_mappings().value(), 3);
  EXPECT_EQ(ok("get_gender_db_status"), 3);

  auto missing = db::GenderDatabase::open((data_dir / "no" / "such").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to connect to local gender database");
}

TEST_F(Gender, PredictionIsLocalFirstThenAiWithWriteBack) {
  local(data_dir, "INSERT INTO countries (id, code) VALUES (1, 'US'), (2, 'FR');"
                  "INSERT INTO gender_mappings VALUES ('ANNA', 'F', 1), ('ANNA', 'M', 2), ('JEAN', 'M', 2), ('SAM', 'U', 1), ('LEE', 'm', 1)");
  exec("INSERT INTO countries (id, code) VALUES (1, 'US'), (2, 'FR')");
  EXPECT_EQ(predict("  anna "), "F");       // the US mapping wins
  EXPECT_EQ(predict("jean"), "M");          // another country answers when US has none
  EXPECT_EQ(predict(" \t "), std::nullopt);  // nothing asked
  EXPECT_EQ(fake.count(), 0u);

  // "U" and a lower-case letter are inconclusive: the service is asked, its answer stored twice.
  fake.script({ChatReply::completion(" f\n", 1), ChatReply::completion("M", 1)});
  EXPECT_EQ(predict("Sam"), "F");
  EXPECT_EQ(predict("lee"), "M");
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find(R"({"role":"user","content":"Name: SAM"}],"max_tokens":1,"temperature":0.1})"),
            std::string::npos)
      << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"("model":"letter-model")"), std::string::npos);  // no second model set
  EXPECT_EQ(local(data_dir, "SELECT gender FROM gender_mappings WHERE name IN ('SAM','LEE') ORDER BY name"), "M;F;");
  EXPECT_EQ(remote("SELECT string_agg(name || gender, ',' ORDER BY name) FROM gender_mappings"), "LEEM,SAMF");

  // A straße-like name is upper-cased fully before the lookup and the call.
  ::setenv("AI_SECOND_MODEL", "gender-model", 1);
  fake.script({ChatReply::completion("Female", 1), ChatReply::with(500, "down"), ChatReply::completion("U", 1)});
  EXPECT_EQ(predict("straße"), std::nullopt);  // "FEMALE" is no answer
  EXPECT_EQ(predict("Zoe"), std::nullopt);
  EXPECT_EQ(predict("Acme LLC"), "U");
  sent = fake.requests();
  EXPECT_NE(sent[2].body.find("Name: STRASSE"), std::string::npos);
  EXPECT_NE(sent[2].body.find(R"("model":"gender-model")"), std::string::npos);
  EXPECT_EQ(local(data_dir, "SELECT count(*) FROM gender_mappings WHERE name IN ('STRASSE','ZOE')"), "0;");
  EXPECT_EQ(remote("SELECT gender FROM gender_mappings WHERE name = 'ACME LLC'"), "U");

  // An unreachable service gives no answer and no error.
  ::setenv("AI_API_URL", "http://127.0.0.1:1/v1/chat/completions", 1);
  EXPECT_EQ(predict("Nobody"), std::nullopt);
}

TEST_F(Gender, WithoutUsLocallyTheAnswerGoesToTheApplicationDatabaseOnly) {
  exec("INSERT INTO countries (id, code) VALUES (5, 'US')");
  fake.script({ChatReply::completion("F", 1)});
  EXPECT_EQ(predict("Maria"), "F");
  EXPECT_EQ(local(data_dir, "SELECT count(*) FROM gender_mappings"), "0;");
  EXPECT_EQ(remote("SELECT name || gender || country_id FROM gender_mappings"), "MARIAF5");
}

TEST_F(Gender, SyncCopiesEverythingInOnePassAndCountsMappings) {
  exec("INSERT INTO countries (id, code) VALUES (1, 'US'), (2, 'FR'), (3, 'DE')");
  exec("INSERT INTO gender_mappings (name, gender, country_id) "
       "SELECT 'N' || lpad(i::text, 6, '0'), CASE WHEN i % 2 = 0 THEN 'F' ELSE 'M' END, 1 + i % 3 "
       "FROM generate_series(1, 120005) i");
  local(data_dir, "INSERT INTO countries (id, code) VALUES (9, 'ZZ'); INSERT INTO gender_mappings VALUES ('LOCALONLY', 'F', 9), ('N000002', 'M', 3)");
  EXPECT_EQ(ok("sync_gender_data"), 120005);
  EXPECT_EQ(ok("get_gender_db_status"), 120006);  // the local-only row stays
  EXPECT_EQ(local(data_dir, "SELECT gender FROM gender_mappings WHERE name = 'N000002' AND country_id = 3"), "F;");
  EXPECT_EQ(local(data_dir, "SELECT count(DISTINCT name) FROM gender_mappings"), "120006;");
  // A second run answers the same number and adds nothing.
  EXPECT_EQ(ok("sync_gender_data"), 120005);
  EXPECT_EQ(ok("get_gender_db_status"), 120006);
}

TEST_F(Gender, SyncMatchesCountriesByCodeWhenTheIdsDiffer) {
  // Here US is 1 and FR 2 with a mapping on each; the application database holds US under 5 and
  // another country under 1, whose id is taken here.
  local(data_dir, "INSERT INTO countries (id, code) VALUES (1, 'US'), (2, 'FR');"
                  "INSERT INTO gender_mappings VALUES ('ANNA', 'F', 1), ('JEAN', 'M', 2)");
  exec("INSERT INTO countries (id, code) VALUES (5, 'US'), (1, 'DE'), (7, 'IT')");
  exec("INSERT INTO gender_mappings (name, gender, country_id) VALUES ('BOB', 'M', 5), ('HANS', 'M', 1), "
       "('ANNA', 'M', 5), ('LUCA', 'M', 7)");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ok("sync_gender_data"), 4) << run;
    // US keeps its local id, IT keeps its remote one, DE gets one of its own.
    EXPECT_EQ(local(data_dir, "SELECT code || '=' || CASE WHEN code = 'DE' THEN id NOT IN (1, 2, 7) ELSE id END "
                              "FROM countries ORDER BY code"),
              "DE=1;FR=2;IT=7;US=1;")
        << run;
    EXPECT_EQ(local(data_dir, "SELECT m.name || '/' || m.gender || '/' || c.code FROM gender_mappings m "
                              "JOIN countries c ON c.id = m.country_id ORDER BY m.name, c.code"),
              "ANNA/M/US;BOB/M/US;HANS/M/DE;JEAN/M/FR;LUCA/M/IT;")
        << run;
  }
  EXPECT_EQ(predict("hans"), "M");
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(Gender, AFailedSyncLeavesTheLocalFileAsItWas) {
  exec("INSERT INTO countries (id, code) VALUES (1, 'US')");
  exec("INSERT INTO gender_mappings VALUES ('AMY', 'F', 1), ('BEN', 'M', 1)");
  // The local file refuses the second row: the copy is rolled back whole.
  local(data_dir, "CREATE TRIGGER refuse BEFORE INSERT ON gender_mappings WHEN NEW.name = 'BEN' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto text = error("sync_gender_data");
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_EQ(local(data_dir, "SELECT count(*) FROM countries"), "0;");
  EXPECT_EQ(ok("get_gender_db_status"), 0);
  local(data_dir, "DROP TRIGGER refuse");
  EXPECT_EQ(ok("sync_gender_data"), 2);
}

TEST(GenderBatch, OneStatementSkipsExistingKeys) {
  auto& pool = users_fixture::pool();
  users_fixture::exec("TRUNCATE gender_mappings, countries RESTART IDENTITY CASCADE");
  users_fixture::exec("INSERT INTO countries (id, code) VALUES (1, 'FR')");
  using db::app_db::gender_mappings::MappingRow;
  {
    auto tx = pool.begin().value();
    EXPECT_TRUE(db::app_db::gender_mappings::insert_mapping_batch(tx, {}));
    std::vector<MappingRow> rows = {{"O'NEIL; --", "F", 1}, {"O'NEIL; --", "M", 1}, {"Ἀθηνᾶ", "F", 1}};
    ASSERT_TRUE(db::app_db::gender_mappings::insert_mapping_batch(tx, rows));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(value("SELECT string_agg(name || '=' || gender, ',' ORDER BY name) FROM gender_mappings"),
            "O'NEIL; --=F,Ἀθηνᾶ=F");
  {
    auto tx = pool.begin().value();
    std::vector<MappingRow> rows = {{"NEW", "F", 1}, {"NOCOUNTRY", "F", std::nullopt}};
    EXPECT_FALSE(db::app_db::gender_mappings::insert_mapping_batch(tx, rows));
  }
  EXPECT_EQ(value("SELECT count(*) FROM gender_mappings WHERE name = 'NEW'"), "0");
}

// Operator uploads: a real CSV file, a signed-in operator with a verified address, the events.
class Upload : public Gender {
 protected:
  void SetUp() override {
    Gender::SetUp();
    ::setenv("DEV_ACCOUNT_EMAILS", "ops@kestrel.test", 1);
    test_support::sign_in("auth0|ops", "Ops@Kestrel.test", true);
    events = app.events().subscribe();
  }
  void TearDown() override {
    ::unsetenv("DEV_ACCOUNT_EMAILS");
    Gender::TearDown();
  }
  // A file as if chosen in an open dialog.
  std::string write(const std::string& name, const std::string& text) {
    auto path = (data_dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    shell::file_grants().grant_open(path);
    return path;
  }
  std::string upload(const std::string& path) {
    auto r = d.call("dev_upload_gender_csv", codec::dump(Json{{"csvPath", path}}));
    auto j = codec::Json::parse(r.body);
    return (r.ok ? "" : "ERR ") + (j.is_string() ? j.get<std::string>() : r.body);
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    static const std::regex frame("event: gender:upload-progress\ndata: ([^\n]*)");
    while (auto f = events->next(std::chrono::milliseconds(50))) {
      std::smatch m;
      if (std::regex_search(*f, m, frame)) out.push_back(m[1]);
    }
    return out;
  }
  std::shared_ptr<shell::EventHub::Subscription> events;
};

TEST_F(Upload, OnlyARegularFileChosenInAnOpenDialogWithinTheCapsIsRead) {
  const auto dir = data_dir.string();
  // Not chosen: the same answer whether or not something is there.
  std::ofstream(dir + "/unchosen.csv") << "name,country,gender\nanna,fr,f\n";
  ASSERT_EQ(upload(dir + "/unchosen.csv"), "ERR The file " + dir + "/unchosen.csv was not chosen in an open dialog");
  EXPECT_EQ(upload(dir + "/missing.csv"), "ERR The file " + dir + "/missing.csv was not chosen in an open dialog");

  // Chosen, but no regular file: a FIFO nobody writes to answers at once.
  const auto fifo = dir + "/names.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  shell::file_grants().grant_open(fifo);
  EXPECT_EQ(upload(fifo), "ERR " + fifo + " is not a regular file");
  shell::file_grants().grant_open(dir);
  EXPECT_EQ(upload(dir), "ERR " + dir + " is not a regular file");
  auto target = write("target.csv", "name,country,gender\nanna,fr,f\n");
  std::filesystem::create_symlink(target, dir + "/link.csv");
  shell::file_grants().grant_open(dir + "/link.csv");
  EXPECT_TRUE(upload(dir + "/link.csv").starts_with("ERR Could not open " + dir + "/link.csv: ")) << "links are not followed";

  // Past the size cap (a sparse file) or the row cap: refused before anything is written.
  auto big = write("big.csv", "name,country,gender\n");
  std::filesystem::resize_file(big, commands::kMaxCsvBytes + 1);
  EXPECT_EQ(upload(big), fmt::format("ERR {} is larger than {} bytes", big, commands::kMaxCsvBytes));
  std::string rows = "name,country,gender\n";
  rows.reserve(rows.size() + 6 * (commands::kMaxCsvRows + 1));
  for (std::uint64_t i = 0; i <= commands::kMaxCsvRows; ++i) rows += "a,b,f\n";
  EXPECT_EQ(upload(write("long.csv", rows)),
            fmt::format("ERR The CSV file has more than {} rows", commands::kMaxCsvRows));
  EXPECT_EQ(remote("SELECT count(*) FROM countries"), "0");
  EXPECT_EQ(remote("SELECT count(*) FROM gender_mappings"), "0");

  // A NUL inside a field is refused like any malformed text.
  auto nul = upload(write("nul.csv", std::string("name,country,gender\nan\0na,fr,f\n", 31)));
  EXPECT_NE(nul.find("a NUL character"), std::string::npos) << nul;
  EXPECT_EQ(upload(target), "Successfully uploaded 1 gender mappings");
}

TEST_F(Upload, NormalisesDeduplicatesAndKeepsTheFirstGender) {
  auto path = write("names.csv",
                    "name,country,gender,extra\r\n"
                    "  maria \u00a0,fr,f,1\r\n"
                    "Maria,FR,F,2\n"                 // a repeat after normalising
                    "\"straße\",de,m,\"a,\nb\"\r"    // quoted field with a comma and a line break, CR ending
                    "anne-marie,fr,f,x\n"
                    "anne,fr,marie-f,x\n"            // the same key as the row before
                    "jean,fr,m,x\n"
                    "jean,fr,f,x\n"                  // sent, left out by the database
                    "   ,fr,m,x\n"                   // blank name: skipped
                    "alex,us,?,x\n");
  EXPECT_EQ(upload(path), "Successfully uploaded 6 gender mappings");
  EXPECT_EQ(remote("SELECT string_agg(code, ',' ORDER BY code) FROM countries"), "DE,FR,US");
  EXPECT_EQ(remote("SELECT string_agg(m.name || '/' || m.gender || '/' || c.code, ',' ORDER BY m.name, c.code) "
                   "FROM gender_mappings m JOIN countries c ON c.id = m.country_id"),
            "ALEX/?/US,ANNE-MARIE/F/FR,JEAN/M/FR,MARIA/F/FR,STRASSE/M/DE");
  EXPECT_EQ(progress(), std::vector<std::string>{});  // fewer than 2000 rows: no event
}

TEST_F(Upload, CommitsAndReportsEvery2000Rows) {
  std::string text = "name,country,gender\n";
  for (int i = 0; i < 4100; ++i) text += fmt::format("name{},us,{}\n", i, i % 2 ? "m" : "f");
  EXPECT_EQ(upload(write("big.csv", text)), "Successfully uploaded 4100 gender mappings");
  EXPECT_EQ(progress(), (std::vector<std::string>{"2000", "4000"}));
  EXPECT_EQ(remote("SELECT count(*) FROM gender_mappings"), "4100");
  // A second run sends every row again and changes nothing.
  EXPECT_EQ(upload(write("big.csv", text)), "Successfully uploaded 4100 gender mappings");
  EXPECT_EQ(remote("SELECT count(*) FROM gender_mappings"), "4100");
}

TEST_F(Upload, RefusalsAndBadFilesWriteNothing) {
  EXPECT_EQ(upload(""), "ERR CSV file not found");
  EXPECT_EQ(upload(write("header.csv", "name,country,gender\n")), "Successfully uploaded 0 gender mappings");
  EXPECT_EQ(upload(write("two.csv", "name,country\nanna,se\n")), "Successfully uploaded 0 gender mappings");
  EXPECT_EQ(remote("SELECT string_agg(code, ',') FROM countries"), "SE");
  EXPECT_EQ(remote("SELECT count(*) FROM gender_mappings"), "0");

  auto ragged = upload(write("ragged.csv", "name,country,gender\nanna,fr,f\nbob,fr\n"));
  EXPECT_TRUE(ragged.starts_with("ERR CSV error: record 3 (line 3)")) << ragged;
  auto latin1 = upload(write("latin1.csv", "name,country,gender\nJos\xe9,fr,m\n"));
  EXPECT_NE(latin1.find("invalid UTF-8"), std::string::npos) << latin1;
  auto open_quote = upload(write("quote.csv", "name,country,gender\n\"anna,fr,f\n"));
  EXPECT_NE(open_quote.find("not closed"), std::string::npos) << open_quote;
  EXPECT_EQ(remote("SELECT string_agg(code, ',') FROM countries"), "SE");

  // The operator check comes before the path is looked at.
  auto path = write("names.csv", "name,country,gender\nanna,fr,f\n");
  test_support::sign_in("auth0|ops", "ops@kestrel.test", false);
  EXPECT_EQ(upload(path), "ERR Access denied: Dev account required");
  test_support::sign_in("auth0|ops", std::nullopt, true);
  EXPECT_EQ(upload(path), "ERR No email in session");
  test_support::sign_in("auth0|x", "someone@kestrel.test", true);
  EXPECT_EQ(upload("/etc/passwd"), "ERR Access denied: Dev account required");
  test_support::sign_out();
  EXPECT_EQ(upload(path), "ERR Not authenticated");
  EXPECT_EQ(remote("SELECT count(*) FROM gender_mappings"), "0");
}

}  // namespace
