// Maps a signed-in identity onto its local user, tenant, membership and identity mappings,
// creating them from an invitation, an organisation mapping or a self-registration. One
// transaction per run, serialised per subject; safe from any worker thread.
#pragma once

#include <optional>
#include <string>

#include "auth/session.h"
#include "codec/json.h"
#include "db/app_db/mod.h"

namespace auth {

struct IdentityProfile {
  std::string sub;
  std::string email;        // the claim, or placeholder_email(sub)
  bool email_verified = false;
  std::string given_name;   // or "Unknown"
  std::string family_name;  // or "User"
  std::string role;         // "admin", "member" or "viewer"
  std::optional<std::string> org_id;
  std::optional<std::string> company_name;
  bool self_registered = false;
};

// Sign-in's profile: role from the roles claim, self-registration from the metadata claim.
IdentityProfile login_profile(const UserInfo& claims);
// The session check's profile: role "member", not self-registered.
IdentityProfile session_profile(const UserInfo& claims);

// The user and the tenant as the JSON object {"user", "tenant"}.
db::app_db::DbResult<codec::Json> sync_identity_user(db::pg::Pool& pool, const IdentityProfile& profile);

}  // namespace auth
