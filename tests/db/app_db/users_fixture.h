// Rows for the tests of users, tenants, memberships, invitations and the guards: one
// schema-ready application database per test binary, and inserts with fresh ids so that tests
// sharing it never see each other's rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/uuid.h"
#include "db/app_db/mod.h"
#include "support/pg_server.h"

namespace users_fixture {

struct SharedDb {
  std::string url;
  db::app_db::AppDatabase app;
};

// Created on first use; its pool is null (and a failure recorded) when set-up failed.
inline SharedDb& shared_db() {
  static SharedDb db = [] {
    SharedDb out;
    auto& server = test_support::PgServer::get();
    if (!server.available()) {
      ADD_FAILURE() << "PostgreSQL: " << server.start_error();
      return out;
    }
    out.url = server.create_database("users_rows");
    auto app = db::app_db::init_app_database(out.url);
    if (!app) {
      ADD_FAILURE() << app.error().text();
      return out;
    }
    out.app = std::move(*app);
    return out;
  }();
  return db;
}

inline db::pg::Pool& pool() { return *shared_db().app.pool; }

// Runs one statement; a failure is a test failure.
inline db::pg::Rows exec(std::string_view sql, const db::pg::Params& params = {}) {
  auto rows = pool().exec(sql, params);
  if (!rows) {
    ADD_FAILURE() << rows.error().message << "\n  in: " << sql;
    return pool().exec("SELECT 1 WHERE false").value();
  }
  return std::move(*rows);
}

inline std::string value(std::string_view sql, const db::pg::Params& params = {}) {
  auto rows = exec(sql, params);
  return rows.size() > 0 && !rows.is_null(0, 0) ? std::string(rows.raw(0, 0)) : std::string();
}

inline std::string add_tenant(std::string name = "Harbour Law", std::optional<std::string> address = std::nullopt,
                              std::optional<std::string> mailer_id = std::nullopt) {
  std::string id = core::random_uuid();
  exec("INSERT INTO tenants (id, name, address, usps_mailer_id, created_at, updated_at) "
       "VALUES ($1, $2, $3, $4, '2024-05-01T10:00:00+00:00', '2024-05-02T11:00:00+00:00')",
       db::pg::Params().add(id).add(name).add(address).add(mailer_id));
  return id;
}

struct UserRow {
  std::string tenant_id;
  std::string role = "member";
  std::optional<bool> is_active = true;
  std::string first_name = "Ada";
  std::string last_name = "Marsh";
  std::optional<std::string> email = std::nullopt;  // a fresh address when absent
  std::optional<std::string> phone = std::nullopt;
  std::optional<std::string> password_hash = std::nullopt;
  std::optional<std::string> avatar_url = std::nullopt;
};

inline std::string add_user(const UserRow& u) {
  std::string id = core::random_uuid();
  exec("INSERT INTO users (id, tenant_id, email, phone, password_hash, first_name, last_name, role, avatar_url, "
       "is_active, created_at, updated_at) "
       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, '2024-05-01T10:00:00+00:00', '2024-05-03T12:00:00+00:00')",
       db::pg::Params()
           .add(id)
           .add(u.tenant_id)
           .add(u.email.value_or(id + "@example.test"))
           .add(u.phone)
           .add(u.password_hash)
           .add(u.first_name)
           .add(u.last_name)
           .add(u.role)
           .add(u.avatar_url)
           .add(u.is_active));
  return id;
}

inline void add_member(const std::string& user_id, const std::string& tenant_id, std::string_view role,
                       bool is_primary = false, std::string_view joined_at = "2024-05-01T10:00:00+00:00") {
  exec("INSERT INTO user_tenants (id, user_id, tenant_id, role, is_primary, joined_at) VALUES ($1, $2, $3, $4, $5, $6)",
       db::pg::Params().add(core::random_uuid()).add(user_id).add(tenant_id).add(role).add(is_primary).add(joined_at));
}

inline void add_mapping(const std::string& subject, std::string_view entity_type, const std::string& local_id) {
  exec("INSERT INTO zitadel_mappings (zitadel_id, entity_type, local_id) VALUES ($1, $2, $3)",
       db::pg::Params().add(subject).add(entity_type).add(local_id));
}

}  // namespace users_fixture

namespace users_fixture {

// Fails the test up front when the shared database could not be made.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(shared_db().app.pool, nullptr) << "no application database"; }
};

}  // namespace users_fixture
