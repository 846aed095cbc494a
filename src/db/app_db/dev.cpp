/*
 * Gives administrators a view of tenants and users across the database, with paged search and
 * simple edits. The two paged lists describe their SQL in a Directory and leave the work to
 * page_of, which runs one count and one page query. Rows become records through readers that take
 * columns by position, so a select list and its reader must change together.
 */
#include "db/app_db/dev.h"

#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/app_db/tenants.h"

namespace db::app_db::dev {
namespace {

// Counts are carried as 32-bit integers: the low 32 bits of the database's 64-bit count.
DbResult<std::int32_t> count_at(const pg::Rows& rows, int row, int col) {
  auto v = TRY(rows.int64(row, col));
  // Going through the unsigned type keeps the low bits as they are: a count of 4294967298 comes
  // out as 2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Expects the column order of kTenantColumns. The first column that cannot be read ends the row
// with its error.
DbResult<records::AdminTenantSummary> tenant_from_row(const pg::Rows& rows, int row) {
  records::AdminTenantSummary t;
  t.id = TRY(rows.text(row, 0));
  t.name = TRY(rows.text(row, 1));
  t.created_at = TRY(rows.text(row, 2));
  t.user_count = TRY(count_at(rows, row, 3));
  t.claimed_leads_count = TRY(count_at(rows, row, 4));
  return t;
}

// Columns: id, email, first_name, last_name, role, tenant_id, tenant_name, created_at.
DbResult<records::AdminUser> user_from_row(const pg::Rows& rows, int row) {
  records::AdminUser u;
  u.id = TRY(rows.text(row, 0));
  u.email = TRY(rows.text(row, 1));
  u.first_name = TRY(rows.text(row, 2));
  u.last_name = TRY(rows.text(row, 3));
  u.role = TRY(rows.text(row, 4));
  u.tenant_id = TRY(rows.text(row, 5));
  // Optional because the LEFT JOIN gives NULL when the user's tenant_id matches no tenant.
  u.tenant_name = TRY(rows.opt_text(row, 6));
  u.created_at = TRY(rows.text(row, 7));
  return u;
}

// The counts are sub-selects so that a tenant without users or claims still appears, with 0.
// Joining both tables instead would multiply them: 3 users and 4 claims would count as 12. The
// closing line break lets callers append their clause directly.
constexpr std::string_view kTenantColumns =
    "SELECT t.id, t.name, t.created_at,\n"
    "(SELECT COUNT(*) FROM user_tenants WHERE tenant_id = t.id) as user_count,\n"
    "(SELECT COUNT(*) FROM claimed_leads WHERE tenant_id = t.id) as claimed_count\n"
    "FROM tenants t\n";

constexpr std::string_view kUserColumns =
    "SELECT u.id, u.email, u.first_name, u.last_name, u.role, u.tenant_id,\n"
    "t.name as tenant_name, u.created_at\n"
    "FROM users u\n"
    "LEFT JOIN tenants t ON u.tenant_id = t.id\n";

// The LIKE pattern of a search: lower-cased, neither trimmed nor escaped.
std::string pattern(const std::string& search) { return "%" + core::lower_text(search) + "%"; }

// Count and page of one directory; `where` uses $1 for the pattern when there is a search.
// `after_page`, when given, follows the LIMIT and OFFSET (the page is then a sub-select).
struct Directory {
  std::string_view count_table;
  // Kept apart from page_where because the count runs on the bare table while the page may use an
  // alias: LOWER(name) here, LOWER(t.name) there.
  std::string_view count_where;
  // Must end with a line break or space, since page_of appends the next clause directly.
  std::string_view page_select;
  std::string_view page_where;
  std::string_view order;
};

// Builds both statements side by side so that count and page share the same filter. A search adds
// its pattern as $1 to both; "Ab" is bound as %ab%. The result pairs the rows of the page with the
// total number of matches.
template <class Row, class Reader>
DbResult<std::pair<std::vector<Row>, std::int32_t>> page_of(pg::Pool& pool, const Directory& dir, std::int32_t limit,
                                                            std::int32_t offset,
                                                            const std::optional<std::string>& search,
                                                            Reader read, std::string_view after_page = {}) {
  std::string count_sql = std::string("SELECT COUNT(*) FROM ") + std::string(dir.count_table);
  std::string page_sql(dir.page_select);
  pg::Params count_params, page_params;
  // Tests for presence, not content: an empty search text still adds the condition, with the
  // pattern %%.
  if (search) {
    const auto p = pattern(*search);
    count_sql += "\n" + std::string(dir.count_where);
    page_sql += std::string(dir.page_where) + "\n";
    count_params.add(p);
    page_params.add(p);
  }
  // Either 0 or 1, so the page ends in LIMIT $1 OFFSET $2 without a search and LIMIT $2 OFFSET $3
  // with one. The parameters are added in that same order below.
  const auto n = page_params.size();
  page_sql += std::string(dir.order) + "\nLIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2);
  if (!after_page.empty()) page_sql += "\n" + std::string(after_page);
  page_params.add(limit).add(offset);

  // Count and page are separate statements, so the total can differ slightly from the rows if the
  // table changes in between.
  auto counted = TRY(pool.exec(count_sql, count_params));
  const auto total = TRY(count_at(counted, 0, 0));
  auto rows = TRY(pool.exec(page_sql, page_params));
  std::vector<Row> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back(TRY(read(rows, i)));
  return std::pair{std::move(out), total};
}

}  // namespace

DbResult<std::string> create_tenant(pg::Pool& pool, std::string_view name) {
  auto tenant = TRY(tenants::create_tenant(pool, name));
  return tenant.id;
}

DbResult<void> update_tenant(pg::Pool& pool, std::string_view tenant_id, const std::optional<std::string>& name) {
  // No name means nothing to change, which is a success without a statement. An empty name is
  // present and is written.
  if (!name) return {};
  TRY(pool.exec("UPDATE tenants SET name = $1 WHERE id = $2", pg::Params().add(*name).add(tenant_id)));
  return {};
}

DbResult<std::optional<records::AdminTenantSummary>> get_tenant_summary(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(std::string(kTenantColumns) + "WHERE t.id = $1", pg::Params().add(tenant_id)));
  if (rows.size() == 0) return std::nullopt;
  return TRY(tenant_from_row(rows, 0));
}

// The id is made here, so it can be returned without reading the row back. One time text is bound
// twice, which makes created_at and updated_at equal on a new user.
DbResult<std::string> create_user(pg::Pool& pool, const records::DevCreateUserRequest& r) {
  const auto id = core::random_uuid();
  const auto now = core::now_rfc3339();
  TRY(pool.exec(
      "INSERT INTO users (id, tenant_id, email, first_name, last_name, role, is_active, created_at, updated_at)\n"
      "             VALUES ($1, $2, $3, $4, $5, $6, true, $7, $8)",
      pg::Params().add(id).add(r.tenant_id).add(r.email).add(r.first_name).add(r.last_name).add(r.role).add(now).add(
          now)));
  return id;
}

DbResult<void> update_user(pg::Pool& pool, std::string_view user_id, const std::optional<std::string>& role,
                           const std::optional<std::string>& first_name, const std::optional<std::string>& last_name) {
  // Returns before a transaction is opened when no field is given.
  if (!role && !first_name && !last_name) return {};
  // Up to three updates share one transaction, so a failure in a later one does not leave the
  // earlier ones in place on their own.
  auto tx = TRY(pool.begin());
  // Pairs each statement with a pointer to its optional value. In the loop the first dereference
  // reaches the optional and the second its text; absent fields are skipped and keep their stored
  // value.
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"UPDATE users SET role = $1 WHERE id = $2", &role},
      {"UPDATE users SET first_name = $1 WHERE id = $2", &first_name},
      {"UPDATE users SET last_name = $1 WHERE id = $2", &last_name},
  };
  for (const auto& [sql, value] : fields)
    if (*value) TRY(tx.exec(sql, pg::Params().add(**value).add(user_id)));
  TRY(tx.commit());
  return {};
}

DbResult<std::optional<records::AdminUser>> get_user_with_tenant(pg::Pool& pool, std::string_view user_id) {
  auto rows = TRY(pool.exec(std::string(kUserColumns) + "WHERE u.id = $1", pg::Params().add(user_id)));
  // An unknown id is a success without a value, not an error.
  if (rows.size() == 0) return std::nullopt;
  return TRY(user_from_row(rows, 0));
}

DbResult<records::AdminTenantList> list_tenants(pg::Pool& pool, std::int32_t limit, std::int32_t offset,
                                                const std::optional<std::string>& search) {
  // The page filter needs the alias t because kTenantColumns names the table so; the count has no
  // alias.
  static constexpr Directory kTenants{"tenants", "WHERE LOWER(name) LIKE $1", kTenantColumns,
                                      "WHERE LOWER(t.name) LIKE $1", "ORDER BY t.created_at DESC"};
  auto [rows, total] =
      TRY(page_of<records::AdminTenantSummary>(pool, kTenants, limit, offset, search, tenant_from_row));
  return records::AdminTenantList{std::move(rows), total};
}

DbResult<records::AdminUserList> list_users(pg::Pool& pool, std::int32_t limit, std::int32_t offset,
                                            const std::optional<std::string>& search) {
  // The page's positions come first from idx_users_created_at_id alone; only the rows of the
  // page are then read and joined to their tenant, so a deep page does not join every row it
  // skips. Equal created_at texts come in descending id order, the same on every page.
  static constexpr Directory kUsers{
      "users", "WHERE LOWER(email) LIKE $1 OR LOWER(first_name) LIKE $1 OR LOWER(last_name) LIKE $1",
      "SELECT u.id, u.email, u.first_name, u.last_name, u.role, u.tenant_id,\n"
      "t.name as tenant_name, u.created_at\n"
      "FROM (SELECT id, created_at FROM users\n",
      "WHERE LOWER(email) LIKE $1 OR LOWER(first_name) LIKE $1 OR LOWER(last_name) LIKE $1",
      "ORDER BY created_at DESC, id DESC"};
  // Closes the parenthesis opened in the page select, after LIMIT and OFFSET, so the limits act
  // inside the sub-select. The order is stated again because a join does not have to keep the
  // order of its input.
  static constexpr std::string_view kJoin =
      ") page\n"
      "JOIN users u ON u.id = page.id\n"
      "LEFT JOIN tenants t ON u.tenant_id = t.id\n"
      "ORDER BY page.created_at DESC, page.id DESC";
  auto [rows, total] = TRY(page_of<records::AdminUser>(pool, kUsers, limit, offset, search, user_from_row, kJoin));
  return records::AdminUserList{std::move(rows), total};
}

// Membership and role come from user_tenants, not from the user's own row. A user whose tenant_id
// names another tenant is therefore listed too, and tenant_name is then that other tenant's name.
DbResult<std::vector<records::AdminUser>> get_tenant_users(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(
      "SELECT u.id, u.email, u.first_name, u.last_name, ut.role, u.tenant_id,\n"
      "                    t.name as tenant_name, u.created_at\n"
      "             FROM users u\n"
      "             JOIN user_tenants ut ON ut.user_id = u.id\n"
      "             LEFT JOIN tenants t ON u.tenant_id = t.id\n"
      "             WHERE ut.tenant_id = $1\n"
      "             ORDER BY u.first_name, u.last_name",
      pg::Params().add(tenant_id)));
  std::vector<records::AdminUser> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back(TRY(user_from_row(rows, i)));
  return out;
}

DbResult<bool> delete_invitation(pg::Pool& pool, std::string_view invitation_id) {
  auto rows = TRY(pool.exec("DELETE FROM invitations WHERE id = $1", pg::Params().add(invitation_id)));
  // The statement returns no rows, so the affected count tells whether the invitation existed; an
  // unknown id gives false.
  return rows.affected() > 0;
}

}  // namespace db::app_db::dev
