/*
 * Turns the operator console's result records into JSON and its request JSON into records. Each
 * writer starts from an empty object and adds keys in field order, and the list writers hand their
 * elements to the single-record overloads through encode_list. Each reader fills a local record
 * through a codec::ObjectReader chain ending in finish(), then passes outcome and record to
 * finished(), so a caller gets a complete record or an error text, never a half-filled one.
 */
#include "records/dev.h"

#include "records/encode.h"

namespace records {

using codec::Json;
using codec::opt;

Json encode(const AdminUser& u) {
  Json out = Json::object();
  out["id"] = u.id;
  out["email"] = u.email;
  out["first_name"] = u.first_name;
  out["last_name"] = u.last_name;
  out["role"] = u.role;
  out["tenant_id"] = u.tenant_id;
  out["tenant_name"] = opt(u.tenant_name);
  out["created_at"] = u.created_at;
  return out;
}

Json encode(const AdminUserList& list) {
  Json out = Json::object();
  // encode_list calls encode() on each user, so an empty list gives [] and list order is kept;
  // total is written as given, not derived from the list's length.
  out["users"] = encode_list(list.users);
  out["total"] = list.total;
  return out;
}

Json encode(const AdminTenantSummary& t) {
  Json out = Json::object();
  out["id"] = t.id;
  out["name"] = t.name;
  out["created_at"] = t.created_at;
  out["user_count"] = t.user_count;
  out["claimed_leads_count"] = t.claimed_leads_count;
  return out;
}

Json encode(const AdminTenantList& list) {
  Json out = Json::object();
  out["tenants"] = encode_list(list.tenants);
  out["total"] = list.total;
  return out;
}

Json encode(const DevInvitationResult& r) {
  Json out = Json::object();
  out["invitation"] = encode(r.invitation);
  out["tenant_name"] = r.tenant_name;
  return out;
}

}  // namespace records

namespace {

// Joins the two halves of a read: a failed outcome yields its error text and the record is
// dropped, otherwise the record is handed on. Both come in by value, and callers move the record
// in only after finish() has returned, since the reader writes into it until then.
template <class T>
kv::Result<T, std::string> finished(codec::DecodeResult done, T record) {
  if (!done) return std::unexpected(std::move(done).error());
  return record;
}

}  // namespace

kv::Result<records::DevCreateUserRequest, std::string> codec::Decode<records::DevCreateUserRequest>::from(
    const codec::Value& v) {
  records::DevCreateUserRequest r;
  auto done = codec::ObjectReader(v, "struct DevCreateUserRequest")
                  .required("email", r.email)
                  .required("first_name", r.first_name)
                  .required("last_name", r.last_name)
                  .required("role", r.role)
                  .required("tenant_id", r.tenant_id)
                  .accept_array()
                  .finish();
  return finished(std::move(done), std::move(r));
}

kv::Result<records::DevUpdateUserRequest, std::string> codec::Decode<records::DevUpdateUserRequest>::from(
    const codec::Value& v) {
  records::DevUpdateUserRequest r;
  // Only user_id must be there: {"user_id":"u1","role":"x"} sets role and leaves both names as
  // empty optionals, meaning no change.
  auto done = codec::ObjectReader(v, "struct DevUpdateUserRequest")
                  .required("user_id", r.user_id)
                  .optional("role", r.role)
                  .optional("first_name", r.first_name)
                  .optional("last_name", r.last_name)
                  .accept_array()
                  .finish();
  return finished(std::move(done), std::move(r));
}

kv::Result<records::DevCreateTenantRequest, std::string> codec::Decode<records::DevCreateTenantRequest>::from(
    const codec::Value& v) {
  records::DevCreateTenantRequest r;
  auto done = codec::ObjectReader(v, "struct DevCreateTenantRequest").required("name", r.name).finish();
  return finished(std::move(done), std::move(r));
}

kv::Result<records::DevUpdateTenantRequest, std::string> codec::Decode<records::DevUpdateTenantRequest>::from(
    const codec::Value& v) {
  records::DevUpdateTenantRequest r;
  auto done = codec::ObjectReader(v, "struct DevUpdateTenantRequest")
                  .required("tenant_id", r.tenant_id)
                  .optional("name", r.name)
                  .finish();
  return finished(std::move(done), std::move(r));
}
