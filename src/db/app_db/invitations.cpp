/*
 * Carries an invitation from creation to its end: deleted by cancel or decline, or stamped as
 * accepted in the same transaction that stores the membership. Reads of whole invitations share
 * one column list and one row reader, which must agree on order. Pending is not a stored state:
 * the queries that need it derive it from accepted_at being null and expires_at lying after the
 * database's present. Accept and decline both lock the row, compare the address in C++ and only
 * then write, so nothing can change the row between check and write.
 */
#include "db/app_db/invitations.h"

#include "core/unicode.h"
#include "core/uuid.h"
#include "db/app_db/db_clock.h"
#include "db/app_db/memberships.h"

namespace db::app_db::invitations {
namespace {

// The order here is the contract with invitation_from_row, which reads by position 0 to 8. The
// "i." prefix means every statement using the list must alias invitations as i. Extra columns go
// after these, as the tenant and inviter names do at 9 and 10.
constexpr std::string_view kColumns =
    "i.id, i.tenant_id, i.email, i.role, i.invited_by, i.token, i.expires_at, i.accepted_at, i.created_at";

// Reads one row by position, so it also works on wider results that start with kColumns. Only
// accepted_at may be null; the first column that cannot be read ends the function with its error.
DbResult<records::Invitation> invitation_from_row(const pg::Rows& rows, int r) {
  records::Invitation i;
  i.id = TRY(rows.text(r, 0));
  i.tenant_id = TRY(rows.text(r, 1));
  i.email = TRY(rows.text(r, 2));
  i.role = TRY(rows.text(r, 3));
  i.invited_by = TRY(rows.text(r, 4));
  i.token = TRY(rows.text(r, 5));
  i.expires_at = TRY(rows.text(r, 6));
  i.accepted_at = TRY(rows.opt_text(r, 7));
  i.created_at = TRY(rows.text(r, 8));
  return i;
}

// One unreadable row fails the whole list; no partial result is returned.
DbResult<std::vector<records::Invitation>> invitations_from_rows(const pg::Rows& rows) {
  std::vector<records::Invitation> out;
  out.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) out.push_back(TRY(invitation_from_row(rows, r)));
  return out;
}

}  // namespace

// The id and token are made here, but the two times come back through RETURNING, so the returned
// record holds the text that was stored rather than a value from this machine's clock. The
// lifetime is bound as whole seconds in $7: 604800 seconds puts the expiry 7 days after the
// database's now(). accepted_at is not in the insert list.
DbResult<records::Invitation> create_invitation(pg::Pool& pool, std::string_view tenant_id, std::string_view email,
                                                std::string_view role, std::string_view invited_by) {
  records::Invitation i;
  i.id = core::random_uuid();
  i.tenant_id = std::string(tenant_id);
  i.email = std::string(email);
  i.role = std::string(role);
  i.invited_by = std::string(invited_by);
  i.token = core::random_uuid();
  // Both times on the database's clock, which every desktop compares the expiry with.
  auto rows = TRY(pool.exec(
      "INSERT INTO invitations (id, tenant_id, email, role, invited_by, token, expires_at, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, " +
          db_clock::utc_text("now() + CAST($7 AS BIGINT) * interval '1 second'") + ", " + db_clock::now_text() +
          ") RETURNING expires_at, created_at",
      pg::Params().add(i.id).add(i.tenant_id).add(i.email).add(i.role).add(i.invited_by).add(i.token).add(
          static_cast<std::int64_t>(INVITATION_LIFETIME.count()))));
  i.expires_at = TRY(rows.text(0, 0));
  i.created_at = TRY(rows.text(0, 1));
  return i;
}

DbResult<std::optional<records::Invitation>> get_invitation(pg::Pool& pool, std::string_view invitation_id) {
  auto rows = TRY(pool.exec(std::string("SELECT ").append(kColumns).append(" FROM invitations i WHERE i.id = $1"),
                            pg::Params().add(invitation_id)));
  // An unknown id is a successful empty answer, distinct from a database error.
  if (rows.size() == 0) return std::nullopt;
  return TRY(invitation_from_row(rows, 0));
}

// Selects a constant because only the presence of a row matters. The answer holds for the moment
// of the query; accept_invitation repeats the same test under a row lock instead of relying on
// this one.
DbResult<bool> is_pending(pg::Pool& pool, std::string_view invitation_id) {
  auto rows = TRY(pool.exec("SELECT 1 FROM invitations WHERE id = $1 AND accepted_at IS NULL AND expires_at > " +
                                db_clock::now_text(),
                            pg::Params().add(invitation_id)));
  return rows.size() > 0;
}

DbResult<std::vector<records::Invitation>> get_pending_invitations(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(std::string("SELECT ")
                                .append(kColumns)
                                .append(" FROM invitations i WHERE i.tenant_id = $1 AND i.accepted_at IS NULL "
                                        "AND i.expires_at > " + db_clock::now_text() + " ORDER BY i.created_at DESC"),
                            pg::Params().add(tenant_id)));
  return invitations_from_rows(rows);
}

DbResult<std::vector<records::InvitationWithDetails>> get_pending_invitations_for_email(pg::Pool& pool,
                                                                                        std::string_view email) {
  auto rows = TRY(pool.exec(std::string("SELECT ")
                                .append(kColumns)
                                .append(",\n t.name as tenant_name, u.first_name || ' ' || u.last_name as inviter_name\n"
                                        "FROM invitations i\n"
                                        "JOIN tenants t ON i.tenant_id = t.id\n"
                                        "LEFT JOIN users u ON i.invited_by = u.id\n"
                                        "WHERE i.email = $1 AND i.accepted_at IS NULL AND i.expires_at > " +
                                        db_clock::now_text() + "\nORDER BY i.created_at DESC"),
                            pg::Params().add(email)));
  // The joins shape the result: a missing tenant drops the row, while a missing inviter keeps it
  // with a null name.
  std::vector<records::InvitationWithDetails> out;
  out.reserve(rows.size());
  for (int r = 0; r < rows.size(); ++r) {
    records::InvitationWithDetails d;
    d.invitation = TRY(invitation_from_row(rows, r));
    d.tenant_name = TRY(rows.text(r, 9));
    // In SQL, joining text with || gives null if either side is null, so a missing inviter, or one
    // lacking a first or last name, ends up as an empty name.
    d.inviter_name = TRY(rows.opt_text(r, 10)).value_or("");
    out.push_back(std::move(d));
  }
  return out;
}

DbResult<bool> accept_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view user_id,
                                 std::string_view user_email) {
  // Every return before the commit leaves this transaction uncommitted, which is how a refusal or
  // an error changes nothing, even after the membership has been written.
  auto tx = TRY(pool.begin());
  // Locks the row so that two acceptances of one invitation take turns.
  auto found = TRY(tx.exec("SELECT tenant_id, email, role FROM invitations WHERE id = $1 AND accepted_at IS NULL "
                           "AND expires_at > " + db_clock::now_text() + " FOR UPDATE",
                           pg::Params().add(invitation_id)));
  // Unknown, expired and already accepted invitations all end here alike. Under PostgreSQL's
  // default isolation, a second acceptance waits for the first to commit, then sees accepted_at
  // set and finds no row.
  if (found.size() == 0) return false;
  const std::string tenant_id = TRY(found.text(0, 0));
  const std::string email = TRY(found.text(0, 1));
  const std::string role = TRY(found.text(0, 2));
  if (core::lower_text(email) != core::lower_text(user_email)) return false;
  // Uses the overload that takes the transaction, so the membership and the accepted mark commit
  // together. Passing false does not strip a primary mark the user already has in this tenant.
  TRY(memberships::add_membership(tx, user_id, tenant_id, role, false));
  auto marked = TRY(tx.exec("UPDATE invitations SET accepted_at = " + db_clock::now_text() +
                                " WHERE id = $1 AND accepted_at IS NULL",
                            pg::Params().add(invitation_id)));
  // Without a marked row the membership must not survive either, so this leaves before the commit.
  if (marked.affected() == 0) return false;
  TRY(tx.commit());
  return true;
}

// Tenant and id are tested in one statement, so another tenant's invitation gives the same false
// as an unknown id. There is no test of state: accepted or expired rows are deleted too.
DbResult<bool> cancel_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view tenant_id) {
  auto done = TRY(pool.exec("DELETE FROM invitations WHERE id = $1 AND tenant_id = $2",
                            pg::Params().add(invitation_id).add(tenant_id)));
  return done.affected() > 0;
}

DbResult<bool> decline_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view invitee_email) {
  // The address is compared with the same lower-casing as everywhere else, not the server's.
  auto tx = TRY(pool.begin());
  auto found = TRY(tx.exec("SELECT email FROM invitations WHERE id = $1 FOR UPDATE", pg::Params().add(invitation_id)));
  if (found.size() == 0) return false;
  const std::string email = TRY(found.text(0, 0));
  if (core::lower_text(email) != core::lower_text(invitee_email)) return false;
  // The address bound here is the stored spelling just read, not the caller's, so the exact
  // comparison matches even when the two differ in case.
  auto done = TRY(tx.exec("DELETE FROM invitations WHERE id = $1 AND email = $2",
                          pg::Params().add(invitation_id).add(email)));
  TRY(tx.commit());
  return done.affected() > 0;
}

}  // namespace db::app_db::invitations
