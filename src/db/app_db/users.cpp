/*
 * Reads a user together with the role that applies in its tenant, changes a user's names, and
 * translates identity-provider ids into local ones. get_user settles the role in SQL and leaves
 * the decoding to user_from_row, which other statements can share if they select the same columns.
 * A name change is stamped with this process's clock.
 */
#include "db/app_db/users.h"

#include "core/time.h"

namespace db::app_db::users {

// Fields are found by position, not by column name: a select with first_name and last_name swapped
// would decode without an error into the wrong fields. The first column that fails to read ends
// the call, so no half-filled user is returned.
DbResult<records::User> user_from_row(const pg::Rows& rows, int r) {
  records::User u;
  u.id = TRY(rows.text(r, 0));
  u.tenant_id = TRY(rows.text(r, 1));
  u.email = TRY(rows.text(r, 2));
  u.phone = TRY(rows.opt_text(r, 3));
  u.password_hash = TRY(rows.opt_text(r, 4));
  u.first_name = TRY(rows.text(r, 5));
  u.last_name = TRY(rows.text(r, 6));
  u.role = core::role_from_str(TRY(rows.text(r, 7)));
  u.avatar_url = TRY(rows.opt_text(r, 8));
  u.is_active = TRY(rows.opt_boolean(r, 9)).value_or(true);  // NULL reads as active
  u.created_at = TRY(rows.text(r, 10));
  u.updated_at = TRY(rows.text(r, 11));
  return u;
}

DbResult<std::optional<records::User>> get_user(pg::Pool& pool, std::string_view user_id) {
  // The LEFT JOIN keeps a user who has no membership row for the current tenant; ut.role is then
  // NULL and COALESCE falls back to u.role. An inner join would report such a user as not found.
  auto rows = TRY(pool.exec(
      "SELECT u.id, u.tenant_id, u.email, u.phone, u.password_hash, u.first_name, u.last_name,\n"
      "COALESCE(ut.role, u.role) as role, u.avatar_url, u.is_active, u.created_at, u.updated_at\n"
      "FROM users u\n"
      "LEFT JOIN user_tenants ut ON ut.user_id = u.id AND ut.tenant_id = u.tenant_id\n"
      "WHERE u.id = $1",
      pg::Params().add(user_id)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(user_from_row(rows, 0));
}

DbResult<void> update_profile(pg::Pool& pool, std::string_view user_id, std::string_view first_name,
                              std::string_view last_name) {
  TRY(pool.exec("UPDATE users SET first_name = $1, last_name = $2, updated_at = $3 WHERE id = $4",
                pg::Params().add(first_name).add(last_name).add(core::now_rfc3339()).add(user_id)));
  return {};
}

DbResult<std::optional<std::string>> get_mapped_local_id(pg::Pool& pool, std::string_view zitadel_id,
                                                         std::string_view entity_type) {
  // The entity type is part of the lookup, so an id mapped only as "org" is not found as "user".
  auto rows = TRY(pool.exec("SELECT local_id FROM zitadel_mappings WHERE zitadel_id = $1 AND entity_type = $2",
                            pg::Params().add(zitadel_id).add(entity_type)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(rows.text(0, 0));
}

DbResult<std::optional<std::string>> get_local_user_id(pg::Pool& pool, std::string_view zitadel_id) {
  return get_mapped_local_id(pool, zitadel_id, "user");
}

}  // namespace db::app_db::users
