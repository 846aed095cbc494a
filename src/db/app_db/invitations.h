// Rows of `invitations`: creating, reading and listing them, and accepting, cancelling or
// declining one. Removal is scoped in the statement itself (the caller's tenant, or the
// invitee's own address). Times are made and compared on the database's clock. Safe from any
// worker thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"
#include "records/users.h"

namespace db::app_db::invitations {

// From creation to expiry.
inline constexpr std::chrono::seconds INVITATION_LIFETIME{604'800};

// Stores a new invitation (new id and a separate new token) with the texts unchanged; it
// expires INVITATION_LIFETIME after now. Answers the times as stored.
DbResult<records::Invitation> create_invitation(pg::Pool& pool, std::string_view tenant_id, std::string_view email,
                                                std::string_view role, std::string_view invited_by);

DbResult<std::optional<records::Invitation>> get_invitation(pg::Pool& pool, std::string_view invitation_id);
// Whether the invitation exists and is neither accepted nor expired.
DbResult<bool> is_pending(pg::Pool& pool, std::string_view invitation_id);

// The tenant's invitations neither accepted nor expired, newest first.
DbResult<std::vector<records::Invitation>> get_pending_invitations(pg::Pool& pool, std::string_view tenant_id);

// Pending invitations of every tenant whose address is exactly `email`, newest first, with
// the tenant's name and the inviter's name (an invitation of a missing tenant is left out).
DbResult<std::vector<records::InvitationWithDetails>> get_pending_invitations_for_email(pg::Pool& pool,
                                                                                        std::string_view email);

// Accepts a pending invitation addressed to `user_email` (compared lower-cased): adds or
// updates the user's membership with the invitation's role (not primary) and marks it
// accepted, in one transaction. False, changing nothing, when no such pending invitation exists.
DbResult<bool> accept_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view user_id,
                                 std::string_view user_email);

// Removes the invitation only when it belongs to `tenant_id`; true when a row went.
DbResult<bool> cancel_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view tenant_id);
// Removes the invitation, whatever its state, only when it is addressed to `invitee_email`
// (compared lower-cased); true when a row went.
DbResult<bool> decline_invitation(pg::Pool& pool, std::string_view invitation_id, std::string_view invitee_email);

}  // namespace db::app_db::invitations
