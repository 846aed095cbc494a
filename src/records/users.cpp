/*
 * Writes users, tenants, memberships and invitations as JSON objects, and lists of them through
 * encode_list. The two invitation forms share put_invitation, and the sign-in answer is put
 * together from the User and Tenant writers, so a key changed in one of those changes in each
 * answer that contains it.
 */
#include "records/users.h"

#include "codec/json.h"
#include "records/encode.h"

namespace records {
namespace {

using codec::Json;
using codec::opt;

// Fills an object the caller has made instead of returning one, so that the detailed form can add
// its keys after these at the same level.
void put_invitation(Json& out, const Invitation& i) {
  out["id"] = i.id;
  out["tenant_id"] = i.tenant_id;
  out["email"] = i.email;
  // Already text in the record, so it passes through unchanged, whereas User and UserTenant turn
  // an enum into text with core::as_str.
  out["role"] = i.role;
  out["invited_by"] = i.invited_by;
  out["token"] = i.token;
  out["expires_at"] = i.expires_at;
  out["accepted_at"] = opt(i.accepted_at);
  out["created_at"] = i.created_at;
}

}  // namespace

Json encode(const User& u) {
  Json out = Json::object();
  out["id"] = u.id;
  out["tenant_id"] = u.tenant_id;
  out["email"] = u.email;
  out["phone"] = opt(u.phone);
  out["first_name"] = u.first_name;
  out["last_name"] = u.last_name;
  out["role"] = std::string(core::as_str(u.role));
  out["avatar_url"] = opt(u.avatar_url);
  out["is_active"] = u.is_active;
  out["created_at"] = u.created_at;
  out["updated_at"] = u.updated_at;
  return out;
}

Json encode(const Tenant& t) {
  Json out = Json::object();
  out["id"] = t.id;
  out["name"] = t.name;
  out["address"] = opt(t.address);
  out["usps_mailer_id"] = opt(t.usps_mailer_id);
  out["created_at"] = t.created_at;
  out["updated_at"] = t.updated_at;
  return out;
}

Json encode(const UserTenant& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["user_id"] = m.user_id;
  out["tenant_id"] = m.tenant_id;
  out["tenant_name"] = m.tenant_name;
  out["role"] = std::string(core::as_str(m.role));
  out["is_primary"] = m.is_primary;
  out["joined_at"] = m.joined_at;
  return out;
}

Json encode(const Invitation& i) {
  Json out = Json::object();
  put_invitation(out, i);
  return out;
}

Json encode(const InvitationWithDetails& i) {
  Json out = Json::object();
  // The invitation's keys are laid flat beside tenant_name and inviter_name, not nested under a
  // key of their own.
  put_invitation(out, i.invitation);
  out["tenant_name"] = i.tenant_name;
  out["inviter_name"] = i.inviter_name;
  return out;
}

Json encode(const UserWithTenant& s) {
  Json out = Json::object();
  // Nested, unlike the detailed invitation: both records have an "id" and timestamps, which would
  // overwrite each other in one flat object.
  out["user"] = encode(s.user);
  out["tenant"] = encode(s.tenant);
  return out;
}

Json encode(const std::vector<User>& users) { return encode_list(users); }
Json encode(const std::vector<UserTenant>& memberships) { return encode_list(memberships); }
Json encode(const std::vector<Invitation>& invitations) { return encode_list(invitations); }
Json encode(const std::vector<InvitationWithDetails>& invitations) { return encode_list(invitations); }

}  // namespace records
