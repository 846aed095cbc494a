// Records of the operator console: the four request records it reads and the user, tenant
// and invitation results it writes (keys in field order, absent optionals as null). Plain
// values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "records/users.h"

namespace records {

struct DevCreateUserRequest {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string role;
  std::string tenant_id;
};

// Absent or null fields are left as they are.
struct DevUpdateUserRequest {
  std::string user_id;
  std::optional<std::string> role;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

struct DevCreateTenantRequest {
  std::string name;
};

struct DevUpdateTenantRequest {
  std::string tenant_id;
  std::optional<std::string> name;
};

// A user as the console shows it; `role` is the user row's own role, or the membership's in
// a tenant's member list.
struct AdminUser {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string role;
  std::string tenant_id;
  std::optional<std::string> tenant_name;  // absent when the current tenant has no row
  std::string created_at;
};

struct AdminUserList {
  std::vector<AdminUser> users;
  std::int32_t total = 0;
};

struct AdminTenantSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::int32_t user_count = 0;           // memberships
  std::int32_t claimed_leads_count = 0;
};

struct AdminTenantList {
  std::vector<AdminTenantSummary> tenants;
  std::int32_t total = 0;
};

struct DevInvitationResult {
  Invitation invitation;
  std::string tenant_name;
};

codec::Json encode(const AdminUser& user);
codec::Json encode(const AdminUserList& list);
codec::Json encode(const AdminTenantSummary& tenant);
codec::Json encode(const AdminTenantList& list);
codec::Json encode(const DevInvitationResult& result);

}  // namespace records

// Object form (unknown keys skipped); the user requests also take the array form.
template <>
struct codec::Decode<records::DevCreateUserRequest> {
  static kv::Result<records::DevCreateUserRequest, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::DevUpdateUserRequest> {
  static kv::Result<records::DevUpdateUserRequest, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::DevCreateTenantRequest> {
  static kv::Result<records::DevCreateTenantRequest, std::string> from(const codec::Value& v);
};
template <>
struct codec::Decode<records::DevUpdateTenantRequest> {
  static kv::Result<records::DevUpdateTenantRequest, std::string> from(const codec::Value& v);
};
