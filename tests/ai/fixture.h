// Set-up of the AI and gender tests: the shared application database, a real gender.db in a
// temporary data directory, the fake chat-completions service behind the AI settings, and the
// AI and gender commands on a dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "codec/json.h"
#include "commands/ai_letters.h"
#include "core/uuid.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/chat_completions.h"
#include "support/session.h"

namespace ai_fixture {

inline constexpr const char* kKey = "kv-test-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abc";

struct Member {
  std::string tenant_id;
  std::string user_id;
  std::string subject;
};

// Each call makes a tenant of its own with one user in it, and a mapping from the sign-in subject
// to that user: id u1 gets subject auth0|u1.
inline Member add_member(std::string role = "member") {
  Member m;
  m.tenant_id = users_fixture::add_tenant();
  m.user_id = users_fixture::add_user({.tenant_id = m.tenant_id, .role = role});
  m.subject = "auth0|" + m.user_id;
  users_fixture::add_mapping(m.subject, "user", m.user_id);
  return m;
}

class AiTest : public users_fixture::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    ASSERT_EQ(fake.error(), "");
    ::setenv("AI_API_URL", fake.url().c_str(), 1);
    ::setenv("AI_API_KEY", kKey, 1);
    ::setenv("AI_MODEL", "letter-model", 1);
    ::unsetenv("AI_SECOND_MODEL");
    // A random name gives each test its own gender.db, even when runs overlap.
    data_dir = std::filesystem::temp_directory_path() / ("kv_ai_" + core::random_uuid());
    std::filesystem::create_directories(data_dir);
    auto state = std::make_shared<AppState>();
    state->app_db = users_fixture::shared_db().app;
    auto gender = db::GenderDatabase::open(data_dir.string());
    ASSERT_TRUE(gender) << gender.error().text;
    state->gender_db = *gender;
    // The local variable hides the member, hence this->. The app gets the same object, so tests
    // can reach the databases its commands use.
    this->state = state;
    app.manage(state);
    commands::register_ai_commands(d);
  }
  void TearDown() override {
    test_support::sign_out();
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, so it does not fail the test.
    std::filesystem::remove_all(data_dir, ec);
  }

  // A refused command is recorded as a test failure and gives a null value, so the error body is
  // not parsed as a result.
  codec::Json ok(std::string_view command, const codec::Json& args = codec::Json::object()) {
    auto r = d.call(command, codec::dump(args));
    EXPECT_TRUE(r.ok) << command << " " << codec::dump(args) << ": " << r.body;
    return r.ok ? codec::Json::parse(r.body) : codec::Json();
  }
  // A JSON string loses its quotes and escapes; any other body comes back as raw text.
  std::string error(std::string_view command, const codec::Json& args = codec::Json::object()) {
    auto r = d.call(command, codec::dump(args));
    EXPECT_FALSE(r.ok) << command << " " << codec::dump(args) << ": " << r.body;
    auto j = codec::Json::parse(r.body);
    return j.is_string() ? j.get<std::string>() : r.body;
  }

  test_support::ChatCompletionsServer fake;
  std::filesystem::path data_dir;
  std::shared_ptr<AppState> state;
  shell::App app{4};
  // Built from app, so it has to be declared after it: members are constructed in this order.
  shell::Dispatcher d{app};
};

}  // namespace ai_fixture
