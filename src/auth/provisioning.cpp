/*
 * Claims become an IdentityProfile through login_profile or session_profile, and
 * sync_identity_user runs that profile through provision(). There an advisory lock on the subject
 * comes first, then the mapping lookup chooses the path: mapped_path refreshes a known user,
 * unmapped_path finds or creates a tenant and adds the user. Both work in the caller's transaction
 * and never commit; provision() does so at the end, so an error on the way leaves nothing stored.
 */
#include "auth/provisioning.h"

#include <algorithm>

#include "core/conversions.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/app_db/db_clock.h"
#include "db/app_db/users.h"
#include "records/users.h"

namespace auth {
namespace {

// The fallbacks "Unknown" and "User" are the exact words real_names and placeholder_names test
// for; change them together, or placeholders would be taken for real names.
IdentityProfile base_profile(const UserInfo& c) {
  IdentityProfile p;
  p.sub = c.sub;
  p.email = c.email ? *c.email : placeholder_email(c.sub);
  p.email_verified = c.email_verified.value_or(false);
  p.given_name = c.given_name.value_or("Unknown");
  p.family_name = c.family_name.value_or("User");
  p.role = "member";
  p.org_id = c.org_id;
  p.company_name = c.company_name;
  return p;
}

}  // namespace

IdentityProfile login_profile(const UserInfo& claims) {
  IdentityProfile p = base_profile(claims);
  auto has = [&](std::string_view r) { return std::ranges::find(claims.roles, r) != claims.roles.end(); };
  // "admin" wins over "viewer" when both are present; other roles, or none, give "member".
  p.role = has("admin") ? "admin" : has("viewer") ? "viewer" : "member";
  auto flag = claims.metadata.find("self_registered");
  // A missing flag counts as self-registered. When the flag is present, only the exact text "true"
  // does.
  p.self_registered = flag == claims.metadata.end() || flag->second == "true";
  return p;
}

// As self_registered keeps its default of false, a session check cannot found a tenant: an
// unmapped subject needs an open invitation or a mapped organisation, or the sync ends with
// not_found.
IdentityProfile session_profile(const UserInfo& claims) { return base_profile(claims); }

namespace {

using db::app_db::DbError;
using db::app_db::DbResult;
using db::pg::Params;
using db::pg::Transaction;

// The role in the membership takes precedence over the one in the user row. The left join keeps a
// user who has no membership yet, which mapped_path relies on to add the missing one.
constexpr std::string_view kLoadUser =
    "SELECT u.id, u.tenant_id, u.email, u.phone, u.password_hash, u.first_name, u.last_name, "
    "COALESCE(ut.role, u.role) AS role, u.avatar_url, u.is_active, u.created_at, u.updated_at "
    "FROM users u LEFT JOIN user_tenants ut ON ut.user_id = u.id AND ut.tenant_id = u.tenant_id WHERE u.id = $1";
// load_tenant reads these columns by position, so their order must match the indexes there.
constexpr std::string_view kLoadTenant =
    "SELECT t.id, t.name, t.address, t.created_at, t.updated_at, t.usps_mailer_id FROM tenants t WHERE t.id = $1";
constexpr std::string_view kUpsertMapping =
    "INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id, created_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (zitadel_id) DO UPDATE SET local_id = excluded.local_id, created_at = excluded.created_at";
constexpr std::string_view kInsertMembership =
    "INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary, joined_at) VALUES ($1, $2, $3, $4, true, $5)";

// No row is an empty optional and not an error, which leaves it to the caller to decide whether
// that matters.
DbResult<std::optional<records::User>> load_user(Transaction& tx, const std::string& id) {
  auto rows = TRY(tx.exec(kLoadUser, Params().add(id)));
  if (rows.size() == 0) return std::optional<records::User>{};
  return std::optional(TRY(db::app_db::users::user_from_row(rows, 0)));
}

DbResult<std::optional<records::Tenant>> load_tenant(Transaction& tx, const std::string& id) {
  auto rows = TRY(tx.exec(kLoadTenant, Params().add(id)));
  if (rows.size() == 0) return std::optional<records::Tenant>{};
  records::Tenant t;
  t.id = TRY(rows.text(0, 0));
  t.name = TRY(rows.text(0, 1));
  t.address = TRY(rows.opt_text(0, 2));
  t.created_at = TRY(rows.text(0, 3));
  t.updated_at = TRY(rows.text(0, 4));
  t.usps_mailer_id = TRY(rows.opt_text(0, 5));
  return std::optional(std::move(t));
}

DbResult<std::optional<std::string>> mapped_id(Transaction& tx, const std::string& id, std::string_view type) {
  auto rows = TRY(tx.exec("SELECT local_id FROM zitadel_mappings WHERE zitadel_id = $1 AND entity_type = $2",
                          Params().add(id).add(type)));
  if (rows.size() == 0) return std::optional<std::string>{};
  return std::optional(TRY(rows.text(0, 0)));
}

// Both names must be real: "Ann" with the fallback "User" doesn't count, so half a name never
// overwrites what is stored.
bool real_names(const IdentityProfile& p) {
  return !p.given_name.empty() && p.given_name != "Unknown" && !p.family_name.empty() && p.family_name != "User";
}

// The opposite measure for the stored side: one empty or placeholder name is enough to allow the
// update.
bool placeholder_names(const std::optional<records::User>& u) {
  return !u || u->first_name.empty() || u->last_name.empty() || u->first_name == "Unknown" || u->last_name == "User";
}

// The suffix matches the name unmapped_path makes up when no company is known, for instance "Ann
// Lee's Organization". A tenant whose name ends otherwise is never renamed here.
bool placeholder_tenant_name(const std::string& name) {
  return name.empty() || name.ends_with("'s Organization");
}

bool has_company(const IdentityProfile& p) { return p.company_name && !p.company_name->empty(); }

// Refreshes a user who is already mapped. The email follows the profile on every run, while the
// names change only from placeholders to real ones, so names edited locally survive.
DbResult<records::UserWithTenant> mapped_path(Transaction& tx, const IdentityProfile& p, const std::string& local_id,
                                              const std::string& now) {
  auto before = TRY(load_user(tx, local_id));
  if (real_names(p) && placeholder_names(before)) {
    TRY(tx.exec("UPDATE users SET email = $1, first_name = $2, last_name = $3, updated_at = $4 WHERE id = $5",
                Params().add(p.email).add(p.given_name).add(p.family_name).add(now).add(local_id)));
  } else {
    TRY(tx.exec("UPDATE users SET email = $1, updated_at = $2 WHERE id = $3",
                Params().add(p.email).add(now).add(local_id)));
  }
  // Loaded again so that the result shows the values just written. A mapping whose user row is
  // gone ends here with not_found, as the updates above then touched no row.
  auto user = TRY(load_user(tx, local_id));
  if (!user) return std::unexpected(DbError::not_found());
  auto tenant = TRY(load_tenant(tx, user->tenant_id));
  if (!tenant) return std::unexpected(DbError::not_found());
  if (has_company(p) && placeholder_tenant_name(tenant->name)) {
    TRY(tx.exec("UPDATE tenants SET name = $1, updated_at = $2 WHERE id = $3",
                Params().add(*p.company_name).add(now).add(tenant->id)));
    // Keeps the copy already loaded in step with the row, so the result carries the new name
    // without another query.
    tenant->name = *p.company_name;
  }
  auto count = TRY(tx.exec("SELECT COUNT(*) FROM user_tenants WHERE user_id = $1 AND tenant_id = $2",
                           Params().add(local_id).add(user->tenant_id)));
  // Adds the membership if it is missing. Without one, kLoadUser falls back to the role in the
  // user row, and that is the role recorded here.
  if (TRY(count.int64(0, 0)) == 0) {
    TRY(tx.exec(kInsertMembership, Params()
                                       .add(core::random_uuid())
                                       .add(local_id)
                                       .add(user->tenant_id)
                                       .add(std::string(core::as_str(user->role)))
                                       .add(now)));
  }
  return records::UserWithTenant{std::move(*user), std::move(*tenant)};
}

// Creates the user on the first run for a subject. The tenant and role come from the newest open
// invitation, else from a new tenant for a self-registration, else from the mapped organisation.
// If none applies, not_found is returned before anything is written.
DbResult<records::UserWithTenant> unmapped_path(Transaction& tx, const IdentityProfile& p, const std::string& now) {
  std::optional<std::string> invitation_id;
  std::string tenant_id, role;
  // An invitation goes only to an address the provider has verified.
  if (p.email_verified) {
    auto rows = TRY(tx.exec(
        "SELECT id, tenant_id, role FROM invitations WHERE email = $1 AND accepted_at IS NULL AND expires_at > " +
            db::app_db::db_clock::now_text() + " ORDER BY created_at DESC LIMIT 1",
        Params().add(p.email)));
    if (rows.size() > 0) {
      invitation_id = TRY(rows.text(0, 0));
      tenant_id = TRY(rows.text(0, 1));
      role = TRY(rows.text(0, 2));
    }
  }
  if (!invitation_id) {
    if (p.self_registered) {
      tenant_id = core::random_uuid();
      // Whoever founds a tenant becomes its admin, whatever role the claims gave.
      role = "admin";
      std::string name = has_company(p) ? *p.company_name : p.given_name + " " + p.family_name + "'s Organization";
      TRY(tx.exec("INSERT INTO tenants (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)",
                  Params().add(tenant_id).add(name).add(now)));
      // A newcomer never takes over an organisation that is already mapped.
      if (p.org_id)
        TRY(tx.exec("INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id, created_at) "
                    "VALUES ($1, 'org', $2, $3) ON CONFLICT (zitadel_id) DO NOTHING",
                    Params().add(*p.org_id).add(tenant_id).add(now)));
    } else if (p.org_id) {
      // Joining by organisation requires that its mapping exists already; this branch never
      // creates a tenant. The role is the one in the profile.
      auto org_tenant = TRY(mapped_id(tx, *p.org_id, "org"));
      if (!org_tenant) return std::unexpected(DbError::not_found());
      tenant_id = *org_tenant;
      role = p.role;
    } else {
      return std::unexpected(DbError::not_found());
    }
  }
  std::string user_id = core::random_uuid();
  TRY(tx.exec("INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, true, $7, $7)",
              Params().add(user_id).add(tenant_id).add(p.email).add(p.given_name).add(p.family_name).add(role).add(now)));
  // From now on this subject takes mapped_path. The mapping commits together with the user, so
  // neither is stored without the other.
  TRY(tx.exec(kUpsertMapping, Params().add(p.sub).add("user").add(user_id).add(now)));
  // Marks the invitation as used in the same transaction; if a later step fails it stays open for
  // another attempt.
  if (invitation_id)
    TRY(tx.exec("UPDATE invitations SET accepted_at = $1 WHERE id = $2", Params().add(now).add(*invitation_id)));
  TRY(tx.exec(kInsertMembership, Params().add(core::random_uuid()).add(user_id).add(tenant_id).add(role).add(now)));
  // Read back from the database so that both paths return records built by the same loaders.
  auto user = TRY(load_user(tx, user_id));
  auto tenant = TRY(load_tenant(tx, tenant_id));
  if (!user || !tenant) return std::unexpected(DbError::not_found());
  return records::UserWithTenant{std::move(*user), std::move(*tenant)};
}

DbResult<records::UserWithTenant> provision(db::pg::Pool& pool, const IdentityProfile& p) {
  auto tx = TRY(pool.begin());
  // Two first sign-ins of one subject run one after the other.
  TRY(tx.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", Params().add("identity:" + p.sub)));
  // One timestamp for the whole run, so the rows created together carry the same time.
  const std::string now = core::now_rfc3339();
  // Must come after the lock: read earlier, it could miss the mapping a concurrent first sign-in
  // is about to commit, and a second user would be created.
  auto local_id = TRY(mapped_id(tx, p.sub, "user"));
  auto result = local_id ? TRY(mapped_path(tx, p, *local_id, now)) : TRY(unmapped_path(tx, p, now));
  TRY(tx.commit());
  return result;
}

}  // namespace

// Standard exceptions thrown on the way, in the queries or while encoding, become database errors,
// so callers have one kind of failure to handle.
db::app_db::DbResult<codec::Json> sync_identity_user(db::pg::Pool& pool, const IdentityProfile& profile) {
  try {
    auto result = TRY(provision(pool, profile));
    return records::encode(result);
  } catch (const std::exception& e) {
    return std::unexpected(DbError::database(e.what()));
  }
}

}  // namespace auth
