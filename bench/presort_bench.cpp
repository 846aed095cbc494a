// The presort on 100,000 pieces over 5,000 ZIP codes: the engine plus the presorted file,
// timed against a plain in-memory sort of the same pieces by ZIP code (alone and followed by
// the same file lines), and the serial reservation of 100,000 pieces (one INSERT per batch)
// on the test PostgreSQL server.
// Run: build/bench/presort_bench
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "db/app_db/imb_serials.h"
#include "db/app_db/mod.h"
#include "export/csv.h"
#include "export/data.h"
#include "presort/presort_export.h"
#include "shell/file_grants.h"

namespace {

constexpr int kPieces = 100'000;
constexpr int kZips = 5'000;

// Validated claims with deliverable addresses; ZIP codes in 150-199 and 900-959, skewed so that
// some form 5-digit bundles and the rest fall to the 3-digit, AADC and mixed levels.
presort::PresortExportData make_data() {
  std::mt19937 rng(7);
  std::vector<std::string> zips;
  for (int i = 0; i < kZips; ++i) zips.push_back(fmt::format("{:05}", (i % 2 ? 15000 : 90000) + (i * 7919) % 6000));
  std::geometric_distribution<int> pick(0.0008);
  presort::PresortExportData data;
  for (int i = 0; i < kPieces; ++i) {
    records::Lead l;
    l.id = i + 1;
    l.docket_number = fmt::format("MJ-{}", i);
    l.county = "Dauphin";
    l.court_office = "Court";
    l.defendant_first_name = "Dee";
    l.defendant_last_name = "Fendant";
    l.defendant_validated_street = "1 MAIN ST";
    l.defendant_validated_city = "TOWN";
    l.defendant_validated_state = "PA";
    l.defendant_validated_zip = zips[static_cast<std::size_t>(pick(rng) % kZips)];
    if (i % 3 == 0) l.defendant_validated_zip4 = "1234";
    l.defendant_address_deliverable = true;
    records::ClaimedLead c;
    c.id = fmt::format("claim-{}", i);
    c.lead_id = l.id;
    c.validated = true;
    data.rows.claimed_id_by_lead.emplace(l.id, c.id);
    data.rows.validated_by_claim.emplace(c.id, true);
    data.rows.enriched_by_claim.emplace(c.id, false);
    data.claims.emplace(l.id, std::move(c));
    data.rows.leads.push_back(std::move(l));
  }
  return data;
}

// The presorted file written as the export writes it; returns the lines written.
std::uint64_t write_presorted(const presort::PresortExportData& data, const std::filesystem::path& path) {
  auto mailing = presort::presort_mailing(data, {});
  std::vector<db::app_db::imb_serials::ReservedSerial> serials;
  for (std::size_t i = 0; i < mailing.result.addresses.size(); ++i)
    serials.push_back({mailing.result.addresses[i].claimed_lead_id, fmt::format("{:09}", i + 1)});
  auto barcodes = presort::barcode_texts(mailing, "123456", serials, false);
  auto file = shell::ReplacingFile::open(path);
  // Without a subscribed webhook, as most exports run.
  auto written = presort::write_presort_export(data, mailing, barcodes, true, {}, {}, false,
                                               [&](std::string_view line) { return file->write(line); });
  (void)file->commit();
  return written ? written->count : 0;
}

// The same pieces sorted by ZIP code and written as plain presort lines with empty cells.
std::uint64_t write_sorted(const presort::PresortExportData& data, const std::filesystem::path& path, bool with_file) {
  const auto& leads = data.rows.leads;
  std::vector<std::size_t> order(leads.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return *leads[a].defendant_validated_zip < *leads[b].defendant_validated_zip;
  });
  if (!with_file) return order.size();
  auto file = shell::ReplacingFile::open(path);
  (void)file->write(exports::presort_csv_header(true, {}) + "\n");
  for (auto i : order) {
    auto context = exports::claimed_row_context(data.rows, leads[i]);
    (void)file->write(exports::presort_csv_row(context, {}, true, {}) + "\n");
  }
  (void)file->commit();
  return order.size();
}

void bench_engine() {
  const auto data = make_data();
  const auto dir = std::filesystem::temp_directory_path() / "kv_presort_bench";
  std::filesystem::create_directories(dir);
  std::vector<double> engine, engine_file, sort, sort_file;
  for (int round = 0; round < 5; ++round) {
    engine.push_back(bench::time_ms([&] { (void)presort::presort_mailing(data, {}); }));
    engine_file.push_back(bench::time_ms([&] { write_presorted(data, dir / "presorted.csv"); }));
    sort.push_back(bench::time_ms([&] { write_sorted(data, dir / "sorted.csv", false); }));
    sort_file.push_back(bench::time_ms([&] { write_sorted(data, dir / "sorted.csv", true); }));
  }
  const double e = bench::median(engine), ef = bench::median(engine_file), s = bench::median(sort),
               sf = bench::median(sort_file);
  auto mailing = presort::presort_mailing(data, {});
  // A digest of the file, to compare the output of two versions.
  write_presorted(data, dir / "presorted.csv");
  std::ifstream in(dir / "presorted.csv", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t digest = 1469598103934665603ull;
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
  std::printf("presort of %d pieces over %d ZIP codes: %zu bundles, file of %zu bytes, FNV-1a %016llx\n", kPieces,
              kZips, mailing.result.bundles.size(), bytes.size(), static_cast<unsigned long long>(digest));
  std::printf("  engine alone                 %8.1f ms   plain sort by ZIP           %8.1f ms   ratio %.2fx\n", e, s,
              e / s);
  std::printf("  engine + presorted file      %8.1f ms   plain sort + the same lines %8.1f ms   ratio %.2fx (goal <= 3x)\n",
              ef, sf, ef / sf);
  std::filesystem::remove_all(dir);
}

void bench_serials() {
  auto& pg = test_support::PgServer::get();
  if (!pg.available()) {
    std::printf("serial reservation: skipped (%s)\n", pg.start_error().c_str());
    return;
  }
  auto app = db::app_db::init_app_database(pg.create_database("presort_bench"));
  if (!app) {
    std::printf("serial reservation: %s\n", app.error().text().c_str());
    return;
  }
  auto& pool = *app->pool;
  (void)pool.exec("INSERT INTO tenants (id, name) VALUES ('bench', 'Bench')");
  (void)pool.exec("INSERT INTO users (id, tenant_id, email, first_name, last_name) VALUES ('u', 'bench', 'u@example.test', 'A', 'B')");
  (void)pool.exec(
      "INSERT INTO claimed_leads (id, tenant_id, user_id, lead_id, docket_number) "
      "SELECT 'c' || g, 'bench', 'u', g, 'D' || g FROM generate_series(1, 100000) g");
  std::vector<std::string> ids;
  for (int i = 1; i <= kPieces; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<double> ms;
  std::size_t got = 0;
  for (int round = 0; round < 3; ++round) {
    ms.push_back(bench::time_ms([&] {
      auto tx = pool.begin();
      auto r = db::app_db::imb_serials::reserve_imb_serial_numbers(*tx, "bench", "123456", fmt::format("e{}", round), ids,
                                                                   kPieces);
      if (r && tx->commit()) got = r->size();
    }));
  }
  std::printf("serial reservation of %d pieces (lock, newest, held, one DELETE, one INSERT): median %.1f ms, last %zu "
              "serials (goal < 1000 ms)\n",
              kPieces, bench::median(ms), got);
  // Where the time goes: the same rows into a copy of the table with its indexes but without
  // the two foreign keys, whose checks run once per row.
  (void)pool.exec("CREATE TABLE imb_no_fk (LIKE imb_serial_numbers INCLUDING ALL)");
  const auto copy_sql =
      "INSERT INTO {} (tenant_id, serial_number, claimed_lead_id, export_id, created_at) "
      "SELECT 'bench', lpad(g::text, 9, '0'), 'c' || g, 'x', '2026-01-01T00:00:00+00:00' FROM generate_series(1, 100000) g";
  std::vector<double> with_fk, without_fk;
  for (int round = 0; round < 3; ++round) {
    with_fk.push_back(bench::time_ms([&] {
      auto tx = pool.begin();
      (void)tx->exec("DELETE FROM imb_serial_numbers");
      (void)tx->exec(fmt::format(fmt::runtime(copy_sql), "imb_serial_numbers"));
      (void)tx->commit();
    }));
    without_fk.push_back(bench::time_ms([&] {
      auto tx = pool.begin();
      (void)tx->exec("DELETE FROM imb_no_fk");
      (void)tx->exec(fmt::format(fmt::runtime(copy_sql), "imb_no_fk"));
      (void)tx->commit();
    }));
  }
  std::printf("  the same %d rows by one INSERT ... SELECT: %.1f ms with the foreign keys, %.1f ms without\n", kPieces,
              bench::median(with_fk), bench::median(without_fk));
}

}  // namespace

int main() {
  bench_engine();
  bench_serials();
}
