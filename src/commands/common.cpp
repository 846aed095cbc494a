#include "commands/common.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "auth/guard.h"
#include "commands/lanes.h"
#include "core/time.h"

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

// Events abandoned when the application stops: the first of a tenant's kind records the
// failed deliveries, the others leave the same record, so the stop writes once per kind.
bool first_abandoned(const std::string& tenant_id, webhooks::WebhookEvent event) {
  static std::mutex m;
  static std::set<std::pair<std::string, int>> seen;
  std::lock_guard lock(m);
  return seen.emplace(tenant_id, static_cast<int>(event)).second;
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
  auto& lane = app.lane(kWebhookLaneName, kWebhookLane);
  static std::atomic<int> waiting{0};
  struct Leave {
    ~Leave() { waiting.fetch_sub(1); }
  };
  {
    Leave leave;
    // With no event queued ahead of it, the producer delivers its own.
    if (waiting.fetch_add(1) < kWaitingProducers && lane.waiting_event_bytes() == 0) {
      webhooks::trigger_webhooks(*state.webhook_client, state.app_db, *state.keystore, tenant_id, event, data);
      return;
    }
  }
  // The queued event keeps the time it happened and holds what it reads for as long as it waits.
  std::string at = core::now_rfc3339();
  const std::size_t bytes = codec::dump(data).size() + tenant_id.size() + at.size() + kQueuedEventOverhead;
  auto db = state.app_db;
  bool queued = lane.try_post_event(
      bytes,
      [client = state.webhook_client, keys = state.keystore, db, tenant_id, event, data, at] {
        webhooks::trigger_webhooks(*client, db, *keys, tenant_id, event, data, at);
      },
      [db, tenant_id, event] {
        constexpr std::string_view why = "the application stopped before it was sent";
        if (first_abandoned(tenant_id, event))
          webhooks::record_undelivered(db, tenant_id, event, why);
        else
          std::fprintf(stderr, "[webhook dispatch] Event %s of tenant %s not sent: %s; recorded as failed.\n",
                       std::string(webhooks::event_name(event)).c_str(), tenant_id.c_str(), why.data());
      });
  if (!queued)
    webhooks::record_undelivered(db, tenant_id, event,
                                 lane.events_closed() ? "the application is stopping"
                                                : "too many events are waiting for delivery");
}

}  // namespace commands
