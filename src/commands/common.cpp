#include "commands/common.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "auth/guard.h"
#include "core/time.h"

namespace commands {

namespace {

// The body with its exceptions turned into the call's error and its answer checked against the
// session it was computed for.
template <class T>
std::function<kv::Result<T>(shell::Invocation&)> answer_checked(kv::Result<T> (*body)(shell::Invocation&),
                                                                guard::AnswerCheck::Kind kind) {
  return [body, kind](shell::Invocation& in) -> kv::Result<T> {
    // An answer computed for a session replaced or ended meanwhile, or for a tenant the user
    // switched away from meanwhile, is not given; a command that writes is refused that way only
    // before its first write.
    // A command acting for a tenant acts only for the one the calling page shows.
    guard::AnswerCheck check(kind, in.scope());
    auto answer = [&]() -> kv::Result<T> {
      try {
        return body(in);
      } catch (const std::exception& e) {
        return kv::fail(e.what());
      } catch (...) {
        return kv::fail("unexpected error");
      }
    }();
    if (auto refused = check.refusal()) return kv::fail(std::string(*refused));
    return answer;
  };
}

}  // namespace

shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&)) {
  return answer_checked(body, guard::AnswerCheck::Kind::Writes);
}

shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&)) {
  return answer_checked(body, guard::AnswerCheck::Kind::Writes);
}

shell::CommandBody guarded_read(kv::Result<codec::Json> (*body)(shell::Invocation&)) {
  return answer_checked(body, guard::AnswerCheck::Kind::Reads);
}

shell::EncodedCommandBody guarded_read(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&)) {
  return answer_checked(body, guard::AnswerCheck::Kind::Reads);
}

kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id) {
  if (!state.keystore) return kv::fail(std::string(kNoKeystore));
  return TRY(state.keystore->get_or_create_tenant_key(tenant_id));
}

std::shared_ptr<webhooks::Deliveries> webhook_deliveries(shell::App& app, const AppState& state) {
  static std::mutex making;
  std::lock_guard lock(making);
  if (auto made = app.state<webhooks::Deliveries>()) return made;
  app.manage(std::make_shared<webhooks::Deliveries>(
      state.app_db, state.keystore, state.webhook_client ? *state.webhook_client : webhooks::WebhookDispatcher{}));
  return app.state<webhooks::Deliveries>();
}

struct OwedEvent::Record {
  std::string tenant_id;
  webhooks::WebhookEvent event;
  bool announcing = false;  // handed to the deliveries: the exit waits for it, never marks it
  bool lost = false;        // the exit recorded it
};

namespace {

// The events owed now (one owed after the exit recorded those left is announced into the
// closed deliveries, which refuse it with a line).
struct OwedEvents {
  std::mutex m;
  std::condition_variable settled;
  std::list<std::shared_ptr<OwedEvent::Record>> owed;
  bool marking = false;  // the marks of the events lost are being made
};

OwedEvents& owed_events() {
  static OwedEvents* events = new OwedEvents;  // used until the process ends
  return *events;
}

// Why a lost event's webhooks read "failed".
constexpr std::string_view kLostAtExit = "the application stopped while the command that makes it ran";

}  // namespace

OwedEvent OwedEvent::owe(std::string tenant_id, webhooks::WebhookEvent event) {
  auto& events = owed_events();
  auto record = std::make_shared<Record>(Record{std::move(tenant_id), event});
  std::lock_guard lock(events.m);
  events.owed.push_back(record);
  return OwedEvent(std::move(record));
}

OwedEvent::~OwedEvent() { settle(); }

void OwedEvent::settle() {
  if (!record_) return;
  auto& events = owed_events();
  {
    std::lock_guard lock(events.m);
    events.owed.remove(record_);
  }
  events.settled.notify_all();
}

void OwedEvent::announce(shell::App& app, const AppState& state, const codec::Json& data) {
  announce(app, state, codec::JsonText{codec::dump(data)});
}

void OwedEvent::announce(shell::App& app, const AppState& state, codec::JsonText data) {
  if (!record_) return;
  auto& events = owed_events();
  {
    std::lock_guard lock(events.m);
    if (record_->lost) return;
    record_->announcing = true;
  }
  events.settled.notify_all();
  commands::announce(app, state, record_->tenant_id, record_->event, std::move(data));
  settle();
  record_.reset();
}

void end_owed_events(shell::App& app, std::chrono::steady_clock::time_point until,
                     std::chrono::steady_clock::time_point marked_by) {
  auto& events = owed_events();
  std::list<std::shared_ptr<OwedEvent::Record>> left;
  {
    std::unique_lock lock(events.m);
    events.settled.wait_until(lock, until, [&] {
      return std::all_of(events.owed.begin(), events.owed.end(), [](const auto& r) { return r->announcing; });
    });
    for (auto it = events.owed.begin(); it != events.owed.end();) {
      if ((*it)->announcing) {
        ++it;
        continue;
      }
      (*it)->lost = true;
      left.push_back(std::move(*it));
      it = events.owed.erase(it);
    }
  }
  auto state = app.state<AppState>();
  if (left.empty() || !state || !state->webhook_client || !state->keystore) return;
  // Their webhooks are read on a thread of its own: past `marked_by` the close goes on without
  // waiting, and the marks made later are recorded at once.
  auto deliveries = webhook_deliveries(app, *state);
  std::unique_lock lock(events.m);
  events.marking = true;
  try {
    std::thread([deliveries, left = std::move(left), &events] {
      for (const auto& record : left) deliveries->lost(record->tenant_id, record->event, kLostAtExit);
      {
        std::lock_guard done(events.m);
        events.marking = false;
      }
      events.settled.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    events.marking = false;
    std::fprintf(stderr, "[webhook dispatch] The events of the commands still running were not recorded as lost: %s\n",
                 e.what());
    return;
  }
  events.settled.wait_until(lock, marked_by, [&] { return !events.marking; });
}

void wait_after_close(std::chrono::steady_clock::time_point announced_by,
                      std::chrono::steady_clock::time_point marked_by) {
  auto& events = owed_events();
  std::unique_lock lock(events.m);
  events.settled.wait_until(lock, marked_by, [&] { return !events.marking; });
  events.settled.wait_until(lock, announced_by, [&] { return events.owed.empty(); });
}

void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data) {
  announce(app, state, tenant_id, event, codec::JsonText{codec::dump(data)});
}

void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              codec::JsonText data) {
  if (!state.webhook_client || !state.keystore) return;
  webhook_deliveries(app, state)->announce(tenant_id, event, std::move(data), core::now_rfc3339());
}

}  // namespace commands
