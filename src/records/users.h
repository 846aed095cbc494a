// Records of who is signed in and where: users, tenants, memberships, invitations and the
// sign-in answer, with their JSON writers (keys in field order, absent optionals as null; a
// user's password hash is never written). Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/conversions.h"

namespace records {

struct User {
  std::string id;
  std::string tenant_id;  // the current tenant
  std::string email;
  std::optional<std::string> phone;
  std::optional<std::string> password_hash;  // read with the row, never written to JSON
  std::string first_name;
  std::string last_name;
  core::UserRole role = core::UserRole::Member;  // the membership's role in tenant_id, else the user's own
  std::optional<std::string> avatar_url;
  bool is_active = true;
  std::string created_at;
  std::string updated_at;
};

struct Tenant {
  std::string id;
  std::string name;
  std::optional<std::string> address;
  std::optional<std::string> usps_mailer_id;
  std::string created_at;
  std::string updated_at;
};

// One membership of a user in a tenant.
struct UserTenant {
  std::string id;
  std::string user_id;
  std::string tenant_id;
  std::string tenant_name;
  core::UserRole role = core::UserRole::Member;
  bool is_primary = false;
  std::string joined_at;
};

struct Invitation {
  std::string id;
  std::string tenant_id;
  std::string email;
  std::string role;  // as stored, whatever the text
  std::string invited_by;
  std::string token;
  std::string expires_at;
  std::optional<std::string> accepted_at;  // absent while pending
  std::string created_at;
};

// An invitation as its invitee sees it.
struct InvitationWithDetails {
  Invitation invitation;
  std::string tenant_name;
  std::string inviter_name;  // "{first_name} {last_name}"; empty when the inviter is unknown
};

struct UserWithTenant {
  User user;
  Tenant tenant;
};

nlohmann::ordered_json encode(const User& user);
nlohmann::ordered_json encode(const Tenant& tenant);
nlohmann::ordered_json encode(const UserTenant& membership);
nlohmann::ordered_json encode(const Invitation& invitation);
nlohmann::ordered_json encode(const InvitationWithDetails& invitation);
nlohmann::ordered_json encode(const UserWithTenant& session);

// JSON arrays in list order.
nlohmann::ordered_json encode(const std::vector<User>& users);
nlohmann::ordered_json encode(const std::vector<UserTenant>& memberships);
nlohmann::ordered_json encode(const std::vector<Invitation>& invitations);
nlohmann::ordered_json encode(const std::vector<InvitationWithDetails>& invitations);

}  // namespace records
