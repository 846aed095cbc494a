// Gender data at full size: the copy of 1,000,000 mappings from PostgreSQL into gender.db
// (goal at least 50,000 rows/s), then the operator upload of a 1,000,000-row CSV file through
// the dispatcher, with its rows per second and the peak resident memory it added.
//   KV_BENCH_GENDER_ROWS  rows of both runs (default 1000000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/session.h"
#include "bench_util.h"
#include "codec/json.h"
#include "commands/ai_letters.h"
#include "db/app_db/mod.h"
#include "shell/dispatcher.h"
#include "shell/file_grants.h"
#include "support/pg_server.h"
#include "support/session.h"

using Clock = std::chrono::steady_clock;

namespace {

// The bench reads its own process, because the dispatcher and its commands run inside it.
long rss_kib() { return bench::proc_status_kib(::getpid(), "VmRSS"); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  // The count is read once, so the seeding, the CSV file and both rates use the same number of
  // rows.
  const long rows = std::getenv("KV_BENCH_GENDER_ROWS") ? std::atol(std::getenv("KV_BENCH_GENDER_ROWS")) : 1'000'000;
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::fprintf(stderr, "PostgreSQL: %s\n", pg.start_error().c_str());
    return 1;
  }
  const std::string url = pg.create_database("gender_bench");
  // The schema has to exist before the seeding below can insert into its tables.
  auto app_db = db::app_db::init_app_database(url);
  if (!app_db) {
    std::fprintf(stderr, "%s\n", app_db.error().text().c_str());
    return 1;
  }
  // The rows are generated inside the server, so none travel from the bench. The country ids are
  // taken to be 1 to 4: row 1 is NAME1, M, country 2, and row 4 is NAME4, F, country 1. ANALYZE
  // refreshes the planner's statistics before the timed copy reads the table.
  auto seeded = test_support::PgServer::exec(
      url, fmt::format("INSERT INTO countries (code) VALUES ('US'), ('FR'), ('DE'), ('IT');"
                       "INSERT INTO gender_mappings (name, gender, country_id) "
                       "SELECT 'NAME' || i, CASE WHEN i % 2 = 0 THEN 'F' ELSE 'M' END, 1 + i % 4 "
                       "FROM generate_series(1, {}) i; ANALYZE gender_mappings;",
                       rows));
  if (!seeded) {
    std::fprintf(stderr, "seeding failed: %s\n", seeded.error().text.c_str());
    return 1;
  }
  // The process id in the name keeps runs that overlap apart.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kv_gender_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The state needs both databases and must be handed to the app before the first call, since the
  // commands work on it.
  auto state = std::make_shared<AppState>();
  state->app_db = *app_db;
  state->gender_db = db::GenderDatabase::open(dir.string()).value();

  shell::App app(4);
  shell::Dispatcher d(app);
  app.manage(state);
  commands::register_ai_commands(d);

  auto t0 = Clock::now();
  auto sync = d.call("sync_gender_data", "{}");
  const double sync_s = seconds_since(t0);
  if (!sync.ok) {
    std::fprintf(stderr, "sync failed: %s\n", sync.body.c_str());
    return 1;
  }

  // The upload of a file with fresh names, so every row is written.
  const auto csv = dir / "names.csv";
  {
    // The inner scope closes the stream, which flushes the last rows to disk before the upload
    // opens the file.
    std::ofstream out(csv);
    out << "name,country,gender\n";
    // Row 0 reads "upload0,fr,f" and row 1 "upload1,us,m". The prefix differs from the seeded
    // NAME, so no row repeats a synced one.
    for (long i = 0; i < rows; ++i) out << "upload" << i << ',' << (i % 3 ? "us" : "fr") << ',' << (i % 2 ? 'm' : 'f') << '\n';
  }
  shell::file_grants().grant_open(csv);  // as the open dialog would
  ::setenv("DEV_ACCOUNT_EMAILS", "bench@kestrel.test", 1);
  // The address is the one just placed in DEV_ACCOUNT_EMAILS; the two have to agree.
  test_support::sign_in("auth0|bench", "bench@kestrel.test", true);
  // This is read after the sync and the file writing, so memory they still hold counts as base and
  // not as growth.
  const long base = rss_kib();
  // Starting at base keeps the printed difference from going below zero.
  std::atomic<long> peak = base;
  std::atomic<bool> done = false;
  // Only this thread writes peak, so a load followed by a store loses no update. It looks every 20
  // ms, so a shorter spike can go unseen.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  t0 = Clock::now();
  // The path goes through the JSON writer, which escapes characters that would break a hand-built
  // string.
  auto upload = d.call("dev_upload_gender_csv", codec::dump(codec::Json{{"csvPath", csv.string()}}));
  const double upload_s = seconds_since(t0);
  // The sampler is stopped and joined before the result is checked, because leaving main with a
  // joinable thread would terminate the program. After the join, peak is final.
  done = true;
  sampler.join();
  if (!upload.ok) {
    std::fprintf(stderr, "upload failed: %s\n", upload.body.c_str());
    return 1;
  }

  std::printf("gender sync: %s mappings in %.2f s = %.0f rows/s (goal >= 50000)\n", sync.body.c_str(), sync_s,
              rows / sync_s);
  std::printf("gender upload: %ld rows in %.2f s = %.0f rows/s, peak RSS +%.1f MiB over %.1f MiB\n", rows, upload_s,
              rows / upload_s, (peak - base) / 1024.0, base / 1024.0);
  std::filesystem::remove_all(dir);
  pg.drop_database(url);
  return 0;
}
