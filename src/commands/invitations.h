// Invitations into an organisation: the administrators' send_invitation,
// get_pending_invitations and cancel_invitation; the invitee's get_my_pending_invitations,
// accept_org_invitation and decline_org_invitation; and the tenant-addressed
// create_invitation, get_tenant_invitations and delete_invitation, which act only inside the
// caller's current tenant. Tokens are shown to administrators only. Each runs as a task.
#pragma once

#include <string>
#include <string_view>

#include "shell/dispatcher.h"

namespace commands {

void register_invitation_commands(shell::Dispatcher& d);

// The invitation mail's subject and HTML document (values escaped in the HTML; line breaks
// in the subject become blanks).
struct InvitationMail {
  std::string subject;
  std::string html;
};
InvitationMail invitation_mail(std::string_view tenant_name, std::string_view inviter_name, std::string_view role,
                               std::string_view link);

}  // namespace commands
