/*
 * Reads, inserts and updates tenant rows, with the caller's values bound as numbered parameters.
 * Both insert forms build the complete record in memory, write it with one shared statement and
 * return that same record, so the row is not read back. The times are RFC 3339 texts from this
 * process's clock, not the database's.
 */
#include "db/app_db/tenants.h"

#include "core/time.h"
#include "core/uuid.h"

namespace db::app_db::tenants {

DbResult<std::optional<records::Tenant>> get_tenant(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(
      "SELECT t.id, t.name, t.address, t.usps_mailer_id, t.created_at, t.updated_at FROM tenants t WHERE t.id = $1",
      pg::Params().add(tenant_id)));
  if (rows.size() == 0) return std::nullopt;
  // Columns are read by position, so a change to the select list above must be matched here.
  records::Tenant t;
  t.id = TRY(rows.text(0, 0));
  t.name = TRY(rows.text(0, 1));
  t.address = TRY(rows.opt_text(0, 2));
  t.usps_mailer_id = TRY(rows.opt_text(0, 3));
  t.created_at = TRY(rows.text(0, 4));
  t.updated_at = TRY(rows.text(0, 5));
  return t;
}

namespace {

constexpr std::string_view kInsertTenant =
    "INSERT INTO tenants (id, name, created_at, updated_at) VALUES ($1, $2, $3, $4)";

records::Tenant new_tenant(std::string_view name) {
  records::Tenant t;
  t.id = core::random_uuid();
  t.name = std::string(name);
  t.created_at = core::now_rfc3339();
  // Copied rather than read from the clock again, so a new tenant's two times are identical.
  t.updated_at = t.created_at;
  return t;
}

// The order of the adds must stay that of $1 to $4 in kInsertTenant.
pg::Params insert_params(const records::Tenant& t) {
  return pg::Params().add(t.id).add(t.name).add(t.created_at).add(t.updated_at);
}

}  // namespace

DbResult<records::Tenant> create_tenant(pg::Pool& pool, std::string_view name) {
  auto t = new_tenant(name);
  TRY(pool.exec(kInsertTenant, insert_params(t)));
  return t;
}

DbResult<records::Tenant> create_tenant(pg::Transaction& tx, std::string_view name) {
  auto t = new_tenant(name);
  TRY(tx.exec(kInsertTenant, insert_params(t)));
  return t;
}

DbResult<void> update_details(pg::Pool& pool, std::string_view tenant_id, std::string_view name,
                              const std::optional<std::string>& address) {
  // An id that matches no row changes nothing and still returns success.
  TRY(pool.exec("UPDATE tenants SET name = $1, address = $2, updated_at = $3 WHERE id = $4",
                pg::Params().add(name).add(address).add(core::now_rfc3339()).add(tenant_id)));
  return {};
}

DbResult<void> update_mailer_id(pg::Pool& pool, std::string_view tenant_id,
                                const std::optional<std::string>& usps_mailer_id) {
  // Here too, success does not show that a row matched.
  TRY(pool.exec("UPDATE tenants SET usps_mailer_id = $1, updated_at = $2 WHERE id = $3",
                pg::Params().add(usps_mailer_id).add(core::now_rfc3339()).add(tenant_id)));
  return {};
}

}  // namespace db::app_db::tenants
