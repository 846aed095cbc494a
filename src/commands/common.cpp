#include "commands/common.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "auth/guard.h"
#include "commands/lanes.h"

namespace commands {

namespace {

template <class T>
std::function<kv::Result<T>(shell::Invocation&)> fenced(kv::Result<T> (*body)(shell::Invocation&)) {
  return [body](shell::Invocation& in) -> kv::Result<T> {
    // An answer computed for a session that was replaced or ended meanwhile is not given.
    guard::AnswerCheck check;
    auto answer = [&]() -> kv::Result<T> {
      try {
        return body(in);
      } catch (const std::exception& e) {
        return kv::fail(e.what());
      } catch (...) {
        return kv::fail("unexpected error");
      }
    }();
    if (check.session_replaced()) return kv::fail(std::string(guard::kNotAuthenticated));
    return answer;
  };
}

}  // namespace

shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&)) { return fenced(body); }

shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&)) { return fenced(body); }

kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id) {
  if (!state.keystore) return kv::fail(std::string(kNoKeystore));
  return TRY(state.keystore->get_or_create_tenant_key(tenant_id));
}

void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data) {
  if (!state.webhook_client || !state.keystore) return;
  static std::atomic<int> waiting{0};
  struct Leave {
    ~Leave() { waiting.fetch_sub(1); }
  };
  {
    Leave leave;
    if (waiting.fetch_add(1) < kWaitingProducers) {
      webhooks::trigger_webhooks(*state.webhook_client, state.app_db, *state.keystore, tenant_id, event, data);
      return;
    }
  }
  // The job holds what it reads for as long as it waits.
  auto& lane = app.lane(kWebhookLaneName, kWebhookLane);
  bool posted = lane.try_post(
      [client = state.webhook_client, keys = state.keystore, db = state.app_db, tenant_id, event, data] {
        webhooks::trigger_webhooks(*client, db, *keys, tenant_id, event, data);
      });
  if (!posted)
    std::fprintf(stderr, "[webhook dispatch] Too many deliveries waiting; event %s not sent\n",
                 std::string(webhooks::event_name(event)).c_str());
}

}  // namespace commands
