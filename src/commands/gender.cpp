/*
 * Reports on and refreshes the local gender data, and loads the shared name-gender tables from a
 * CSV file. The upload goes over the file's text twice: the first pass checks it and collects the
 * country codes, which are stored and committed, and the second inserts the mappings in batches
 * that refer to those country ids. Mappings are committed in steps, so a failure late in the
 * second pass leaves the earlier steps stored.
 */
#include "commands/gender.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/gender_csv.h"
#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "core/unicode.h"
#include "db/app_db/gender_mappings.h"
#include "shell/file_grants.h"

namespace commands {
namespace {

namespace gender_mappings = db::app_db::gender_mappings;
using ai::CsvReader;
using ai::normalize_field;
using gender_mappings::MappingRow;

using codec::Json;

// These three sizes depend on each other. The count grows by 100 with each full batch and is
// tested for a commit only then, and the seen set is tested only after a commit. Keep each a
// multiple of the one before: with batches of 300, the count would first hit a multiple of 2000 at
// 6000.
constexpr std::size_t kBatchSize = 100;
constexpr std::uint64_t kCommitEvery = 2000;
constexpr std::uint64_t kForgetSeenEvery = 10000;

// The database's own text, without the "Database error: " of the display form.
std::string db_text(const db::app_db::DbError& e) {
  return e.kind == db::app_db::DbError::Kind::Database ? e.detail : e.text();
}

kv::Result<Json> get_gender_db_status(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  return Json(TRY(state->gender_db->count_mappings()));
}

kv::Result<Json> sync_gender_data(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  return Json(TRY(state->gender_db->sync_from_remote(*state->app_db.pool)));
}

// Every distinct normalised country code of the file, empty included; writes nothing. The
// whole file is read here, so a malformed or too long one fails before any write.
kv::Result<std::unordered_set<std::string>> read_country_codes(std::string_view text) {
  CsvReader reader(text);
  std::unordered_set<std::string> codes;
  std::vector<std::string> record;
  bool header = true;
  std::uint64_t rows = 0;
  while (TRY(reader.next(record))) {
    if (header) {
      header = false;
      continue;
    }
    // Short rows count too, the header doesn't. Row 3,000,000 still passes and the next one fails.
    if (++rows > kMaxCsvRows) return kv::fail(fmt::format("The CSV file has more than {} rows", kMaxCsvRows));
    if (record.size() >= 2) codes.insert(normalize_field(record[1]));
  }
  return codes;
}

kv::Result<std::unordered_map<std::string, std::int32_t>> store_countries(db::pg::Pool& pool,
                                                                        const std::unordered_set<std::string>& codes) {
  // One transaction covers all codes, and the ids are returned only after its commit, so the
  // mappings never refer to a country that wasn't stored.
  std::unordered_map<std::string, std::int32_t> ids;
  auto tx = TRY(pool.begin());
  for (const auto& code : codes) {
    if (code.empty()) continue;
    auto id = db::app_db::gender_mappings::ensure_country(tx, code);
    if (!id) return kv::fail(db_text(id.error()));
    ids.emplace(code, *id);
  }
  TRY(tx.commit());
  return ids;
}

kv::Result<Json> dev_upload_gender_csv(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto csv_path = TRY(in.arg<std::string>("csvPath"));
  // The path is not touched before the caller is known to be an operator.
  TRY(guard::require_dev_account());
  if (csv_path.empty()) return kv::fail("CSV file not found");
  // Only a file an open dialog returned, read whole without blocking or following a link.
  const std::string text = TRY(shell::file_grants().read_opened(csv_path, kMaxCsvBytes));

  CsvReader records(text);
  std::puts("[GenderDev] Starting streaming upload to Postgres...");
  auto& pool = *state->app_db.pool;
  // The inner call reads the whole file before the outer one opens its transaction, which has
  // ended by the time the mapping transaction below begins.
  const auto country_ids = TRY(store_countries(pool, TRY(read_country_codes(text))));

  std::uint64_t count = 0;
  std::unordered_set<std::string> seen;
  std::vector<MappingRow> batch;
  batch.reserve(kBatchSize);
  // At most one open transaction (one pooled connection) at a time.
  std::optional<db::pg::Transaction> tx;
  tx.emplace(TRY(pool.begin()));
  // Uses whichever transaction `tx` holds at the moment of the call. The count rises by the rows
  // handed over, not by a number the database reports.
  auto flush = [&]() -> kv::Result<void> {
    if (auto done = gender_mappings::insert_mapping_batch(*tx, batch); !done) return kv::fail(db_text(done.error()));
    count += batch.size();
    batch.clear();
    return {};
  };

  std::vector<std::string> record;
  bool header = true;
  while (TRY(records.next(record))) {
    if (header) {
      header = false;
      continue;
    }
    if (record.size() < 3) continue;
    std::string name = normalize_field(record[0]);
    std::string code = normalize_field(record[1]);
    std::string gender = normalize_field(record[2]);
    if (name.empty() || code.empty() || gender.empty()) continue;
    // The key must be built before the name and gender are moved into the batch. A repeated row is
    // dropped here and isn't counted.
    if (!seen.insert(fmt::format("{}-{}-{}", name, gender, code)).second) continue;
    std::optional<std::int32_t> country_id;
    // The first pass took the code from this same row, so the lookup is expected to find it.
    if (auto it = country_ids.find(code); it != country_ids.end()) country_id = it->second;
    batch.push_back({std::move(name), std::move(gender), country_id});
    if (batch.size() < kBatchSize) continue;
    TRY(flush());
    if (count % kCommitEvery != 0) continue;
    TRY(tx->commit());
    // Drops the finished transaction before asking for the next. Without this, the old object
    // would still exist while `begin` runs, since `emplace` replaces it only afterwards.
    tx.reset();
    tx.emplace(TRY(pool.begin()));
    in.app().emit("gender:upload-progress", count);
    std::printf("[GenderDev] Uploaded %llu mappings...\n", static_cast<unsigned long long>(count));
    // Keeps the set from growing with the file. A row repeated after this point goes to the
    // database again and is counted again.
    if (count % kForgetSeenEvery == 0) seen.clear();
  }
  // Stores what the loop left over. With 2,150 distinct rows, 2,000 were committed, 100 wait in
  // the open transaction and 50 in the batch; the last progress event said 2000, and the answer
  // says 2150.
  if (!batch.empty()) TRY(flush());
  TRY(tx->commit());
  return Json(fmt::format("Successfully uploaded {} gender mappings", count));
}

}  // namespace

void register_gender_commands(shell::Dispatcher& d) {
  d.add("get_gender_db_status", shell::Mode::Task, guarded_read(get_gender_db_status));
  d.add("sync_gender_data", shell::Mode::Task, guarded(sync_gender_data));
  d.add("dev_upload_gender_csv", shell::Mode::Task, guarded(dev_upload_gender_csv));
}

}  // namespace commands
