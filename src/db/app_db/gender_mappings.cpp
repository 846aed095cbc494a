/*
 * Reads the shared country and name tables and writes them in two ways: single mappings through
 * the pool, or batches inside a transaction that the caller opens and commits. The two writes
 * settle duplicates differently, since a single save replaces the stored gender and a batch keeps
 * it. The id from ensure_country can go into the batch rows of the same transaction.
 */
#include "db/app_db/gender_mappings.h"

#include <iterator>

#include <fmt/format.h>

namespace db::app_db::gender_mappings {

DbResult<std::vector<Country>> list_countries(pg::Pool& pool) {
  auto rows = TRY(pool.exec("SELECT id, code FROM countries"));
  std::vector<Country> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back({TRY(rows.int32(i, 0)), TRY(rows.text(i, 1))});
  return out;
}

// For the next page the caller passes the last row of this one. The row comparison goes by name
// first: after ("ann", 2) come ("ann", 3) and ("bob", 1).
DbResult<std::vector<Mapping>> page_mappings(pg::Pool& pool, const std::optional<Mapping>& after, std::int32_t limit) {
  auto rows = after ? TRY(pool.exec("SELECT name, gender, country_id FROM gender_mappings "
                                    "WHERE (name, country_id) > ($1, $2) ORDER BY name, country_id LIMIT $3",
                                    pg::Params().add(after->name).add(after->country_id).add(limit)))
                    : TRY(pool.exec("SELECT name, gender, country_id FROM gender_mappings "
                                    "ORDER BY name, country_id LIMIT $1",
                                    pg::Params().add(limit)));
  std::vector<Mapping> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back({TRY(rows.text(i, 0)), TRY(rows.text(i, 1)), TRY(rows.int32(i, 2))});
  return out;
}

DbResult<std::int32_t> ensure_country(pg::Transaction& tx, std::string_view code) {
  TRY(tx.exec("INSERT INTO countries (code) VALUES ($1) ON CONFLICT (code) DO NOTHING", pg::Params().add(code)));
  // A skipped insert returns no row, so the id needs its own SELECT, which also sees a row just
  // inserted by this transaction.
  auto rows = TRY(tx.exec("SELECT id FROM countries WHERE code = $1", pg::Params().add(code)));
  if (rows.size() == 0) return std::unexpected(DbError::not_found());
  return TRY(rows.int32(0, 0));
}

DbResult<std::optional<std::int32_t>> us_country_id(pg::Pool& pool) {
  auto rows = TRY(pool.exec("SELECT id FROM countries WHERE code = 'US'"));
  if (rows.size() == 0) return std::optional<std::int32_t>{};
  return std::optional<std::int32_t>(TRY(rows.int32(0, 0)));
}

DbResult<void> save_mapping(pg::Pool& pool, std::string_view name, std::string_view gender, std::int32_t country_id) {
  TRY(pool.exec("INSERT INTO gender_mappings (name, gender, country_id) VALUES ($1, $2, $3) "
                "ON CONFLICT (name, country_id) DO UPDATE SET gender = excluded.gender",
                pg::Params().add(name).add(gender).add(country_id)));
  return {};
}

DbResult<void> insert_mapping_batch(pg::Transaction& tx, const std::vector<MappingRow>& rows) {
  if (rows.empty()) return {};
  std::string sql = "INSERT INTO gender_mappings (name, gender, country_id) VALUES ";
  pg::Params params;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ", ";
    // Three placeholders per row, numbered from 1: row 0 gives ($1, $2, $3), row 1 gives ($4, $5,
    // $6). The add calls below must keep this order.
    fmt::format_to(std::back_inserter(sql), "(${}, ${}, ${})", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    params.add(rows[i].name).add(rows[i].gender).add(rows[i].country_id);
  }
  // DO NOTHING tolerates a pair repeated within the statement, where DO UPDATE would fail on
  // touching one row twice.
  sql += " ON CONFLICT (name, country_id) DO NOTHING";
  TRY(tx.exec(sql, params));
  return {};
}

}  // namespace db::app_db::gender_mappings
