// Shared set-up of the webhook delivery tests: webhook rows of a member's tenant, their recorded
// outcome, saved-search requests (of any size), the webhook commands beside the pipeline's, and
// a wait for the deliveries to drain.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "../claimed_leads/claimed_fixture.h"
#include "commands/common.h"
#include "commands/webhooks.h"
#include "core/time.h"
#include "support/invoke.h"
#include "support/webhook_receiver.h"

namespace webhook_lane_fixture {

using namespace claimed_fixture;
using codec::Json;

inline std::string add_webhook(const Member& m, const std::string& url, const std::string& events,
                               const std::optional<std::string>& secret = std::nullopt) {
  std::string id = core::random_uuid();
  exec("INSERT INTO webhooks (id, tenant_id, name, url, secret, enabled, events, created_at, updated_at) "
       "VALUES ($1, $2, $3, $4, $5, true, $6, $7, $7)",
       db::pg::Params().add(id).add(m.tenant_id).add("hook " + id.substr(0, 8)).add(url).add(secret).add(events)
           .add(core::now_rfc3339()));
  return id;
}

inline std::string status_of(const std::string& webhook_id) {
  return value("SELECT COALESCE(last_status, 'none') FROM webhooks WHERE id = $1", db::pg::Params().add(webhook_id));
}

inline std::string search(const std::string& name) {
  return codec::dump(Json{{"name", name}, {"filters", Json::object()}});
}

class WebhookLaneTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    commands::register_webhook_commands(d);
  }
  std::future<shell::Reply> invoke(const std::string& command, const std::string& arguments) {
    return test_support::invoke(d, command, arguments);
  }
  std::shared_ptr<webhooks::Deliveries> deliveries() {
    return commands::webhook_deliveries(app, *app.state<AppState>());
  }
  // True once no event is queued or in flight.
  // test_webhook to each receiver at once, each answered within `within` with its answer.
  struct TestCall {
    test_support::WebhookReceiver* receiver;
    const char* answer;
  };
  void expect_test_answers(std::initializer_list<TestCall> calls, std::chrono::seconds within) {
    std::vector<std::future<shell::Reply>> answers;
    for (const auto& c : calls)
      answers.push_back(invoke("test_webhook", codec::dump(Json{{"webhookId", "w"}, {"url", c.receiver->url()}, {"secret", nullptr}})));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_EQ(answers[i].wait_for(within), std::future_status::ready) << i;
      EXPECT_EQ(answers[i].get().body, std::data(calls)[i].answer) << i;
    }
  }
  bool drained(std::chrono::seconds within) {
    return deliveries()->idle_by(std::chrono::steady_clock::now() + within);
  }
  // An administrator of a fresh tenant, signed in.
  Member admin() {
    Member m;
    m.tenant_id = users_fixture::add_tenant();
    m.user_id = users_fixture::add_user({.tenant_id = m.tenant_id, .role = "admin"});
    m.subject = "auth0|" + m.user_id;
    users_fixture::add_mapping(m.subject, "user", m.user_id);
    return m;
  }
};

}  // namespace webhook_lane_fixture
