/*
 * Keeps a user's memberships and the primary mark among them. Both writers move the mark in the
 * same order, clearing it on all the user's rows and then setting it on one, inside a single
 * transaction so that a half-done move is never committed. Adding a membership leaves the users
 * table alone, whereas choosing a primary tenant also updates the tenant stored there.
 */
#include "db/app_db/memberships.h"

#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/users.h"

namespace db::app_db::memberships {

// Runs up to two statements and leaves the commit to the caller. On an error the caller must not
// commit, because the old primary marks may already be cleared.
DbResult<records::UserTenant> add_membership(pg::Transaction& tx, std::string_view user_id,
                                             std::string_view tenant_id, std::string_view role, bool is_primary) {
  const std::string new_id = core::random_uuid();
  const std::string joined_at = core::now_rfc3339();
  // Runs before the insert, since the reverse order would also clear the mark just set.
  if (is_primary)
    TRY(tx.exec("UPDATE user_tenants SET is_primary = false WHERE user_id = $1", pg::Params().add(user_id)));
  // A re-added membership keeps its id; only a new primary mark replaces an old one.
  auto rows = TRY(tx.exec(
      "WITH stored AS (\n"
      "INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary, joined_at) VALUES ($1, $2, $3, $4, $5, $6)\n"
      "ON CONFLICT (user_id, tenant_id) DO UPDATE SET role = excluded.role,\n"
      "is_primary = excluded.is_primary OR COALESCE(user_tenants.is_primary, false), joined_at = excluded.joined_at\n"
      "RETURNING id, user_id, tenant_id, role, is_primary, joined_at)\n"
      "SELECT s.id, s.user_id, s.tenant_id, COALESCE(t.name, ''), s.role, s.is_primary, s.joined_at\n"
      "FROM stored s LEFT JOIN tenants t ON t.id = s.tenant_id",
      pg::Params().add(new_id).add(user_id).add(tenant_id).add(role).add(is_primary).add(joined_at)));
  if (rows.size() == 0) return std::unexpected(DbError::database("membership was not stored"));
  records::UserTenant m;
  m.id = TRY(rows.text(0, 0));
  m.user_id = TRY(rows.text(0, 1));
  m.tenant_id = TRY(rows.text(0, 2));
  m.tenant_name = TRY(rows.text(0, 3));
  m.role = core::role_from_str(TRY(rows.text(0, 4)));
  m.is_primary = TRY(rows.boolean(0, 5));
  m.joined_at = TRY(rows.text(0, 6));
  return m;
}

DbResult<records::UserTenant> add_membership(pg::Pool& pool, std::string_view user_id, std::string_view tenant_id,
                                             std::string_view role, bool is_primary) {
  auto tx = TRY(pool.begin());
  // A failure here returns before the commit, so the cleared marks are not kept.
  auto m = TRY(add_membership(tx, user_id, tenant_id, role, is_primary));
  TRY(tx.commit());
  return m;
}

// The inner join leaves out memberships whose tenant row is gone. In PostgreSQL true sorts above
// false, so descending order puts the primary first; the rest follow from the earliest joined_at.
DbResult<std::vector<records::UserTenant>> get_user_tenants(pg::Pool& pool, std::string_view user_id) {
  auto rows = TRY(pool.exec(
      "SELECT ut.id, ut.user_id, ut.tenant_id, t.name, ut.role, ut.is_primary, ut.joined_at\n"
      "FROM user_tenants ut\n"
      "JOIN tenants t ON t.id = ut.tenant_id\n"
      "WHERE ut.user_id = $1\n"
      "ORDER BY ut.is_primary DESC, ut.joined_at ASC",
      pg::Params().add(user_id)));
  std::vector<records::UserTenant> out;
  out.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) {
    records::UserTenant m;
    m.id = TRY(rows.text(r, 0));
    m.user_id = TRY(rows.text(r, 1));
    m.tenant_id = TRY(rows.text(r, 2));
    m.tenant_name = TRY(rows.text(r, 3));
    m.role = core::role_from_str(TRY(rows.text(r, 4)));
    m.is_primary = TRY(rows.boolean(r, 5));
    m.joined_at = TRY(rows.text(r, 6));
    out.push_back(std::move(m));
  }
  return out;
}

DbResult<void> set_primary_tenant(pg::Pool& pool, std::string_view user_id, std::string_view tenant_id) {
  const std::string now = core::now_rfc3339();
  auto tx = TRY(pool.begin());
  TRY(tx.exec("UPDATE user_tenants SET is_primary = false WHERE user_id = $1", pg::Params().add(user_id)));
  auto marked = TRY(tx.exec("UPDATE user_tenants SET is_primary = true WHERE user_id = $1 AND tenant_id = $2",
                            pg::Params().add(user_id).add(tenant_id)));
  // Checked after the clearing update, so leaving without a commit is what preserves the user's
  // old primary mark.
  if (marked.affected() == 0) return std::unexpected(DbError::not_found());  // rolled back
  TRY(tx.exec("UPDATE users SET tenant_id = $1, updated_at = $2 WHERE id = $3",
              pg::Params().add(tenant_id).add(now).add(user_id)));
  TRY(tx.commit());
  return {};
}

DbResult<std::vector<records::User>> get_tenant_members(pg::Pool& pool, std::string_view tenant_id) {
  // The null stands in for the hash column because users::user_from_row gets its columns from this
  // select list. The role comes from the membership, but u.tenant_id is the user's own current
  // tenant and can differ from the one asked for.
  auto rows = TRY(pool.exec(
      // The password hash never leaves the database for a member list.
      "SELECT u.id, u.tenant_id, u.email, u.phone, NULL::text AS password_hash, u.first_name, u.last_name,\n"
      "ut.role, u.avatar_url, u.is_active, u.created_at, u.updated_at\n"
      "FROM users u\n"
      "JOIN user_tenants ut ON ut.user_id = u.id\n"
      "WHERE ut.tenant_id = $1\n"
      "ORDER BY u.first_name, u.last_name",
      pg::Params().add(tenant_id)));
  std::vector<records::User> out;
  out.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(users::user_from_row(rows, r)));
  return out;
}

}  // namespace db::app_db::memberships
