#include "commands/common.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/guard.h"
#include "commands/lanes.h"
#include "core/time.h"

namespace commands {

namespace {

// The body with its exceptions turned into the call's error and its answer checked against the
// session it was computed for.
template <class T>
std::function<kv::Result<T>(shell::Invocation&)> answer_checked(kv::Result<T> (*body)(shell::Invocation&)) {
  return [body](shell::Invocation& in) -> kv::Result<T> {
    // An answer computed for a session replaced or ended meanwhile, or for a tenant the user
    // switched away from meanwhile, is not given.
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
    if (auto refused = check.refusal()) return kv::fail(std::string(*refused));
    return answer;
  };
}

constexpr std::string_view kStopped = "the application stopped before it was sent";
constexpr std::string_view kStopping = "the application is stopping";
constexpr std::string_view kNoRoom = "too many events are waiting for delivery";
constexpr std::string_view kOutOfTime = "the time to record it ran out";

// The producer's count of its deliveries still to end.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void one() {
    std::lock_guard lock(m_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds most) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, most, [this] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t left_;
};

using Delivery = std::shared_ptr<const webhooks::Delivery>;

// A queued delivery or mark the lane's close takes out: recorded as failed, or logged as not
// recorded, by the deadline. A close's abandons run one after another on a thread of its own,
// each webhook's together: the first of a webhook writes its record, the ones after it share
// that outcome, so the close writes once per webhook.
shell::Abandon recorded_at_close(const db::app_db::AppDatabase& db, Delivery d, std::string_view reason,
                                 std::shared_ptr<Countdown> done) {
  struct Written {
    std::string webhook_id;
    kv::Result<void> outcome;
  };
  return {.abandon =
              [db, d, reason, done](const std::function<bool()>& claim) {
                if (done) done->one();
                thread_local std::optional<Written> last;
                if (!last || last->webhook_id != d->webhook_id)
                  last = Written{d->webhook_id, webhooks::record_failed(db, d->webhook_id)};
                if (claim()) webhooks::log_not_sent(*d, reason, last->outcome);
              },
          .unrecorded = [d, reason] { webhooks::log_not_recorded(*d, reason, kOutOfTime); }};
}

// Queues one webhook's delivery; without room, a mark in its place.
void queue(shell::Lane& lane, const AppState& state, Delivery d, const std::shared_ptr<Countdown>& done) {
  const auto& db = state.app_db;
  const std::size_t bytes = d->body->size() + d->tenant_id.size() + d->url.size() + kQueuedEventOverhead;
  auto finish = [done] {
    if (done) done->one();
  };
  bool queued = lane.try_post_event({.key = d->webhook_id,
                                     .share = d->tenant_id,
                                     .bytes = bytes,
                                     .run =
                                         [client = state.webhook_client, db, d, finish] {
                                           webhooks::deliver(*client, db, *d);
                                           finish();
                                         },
                                     .closed = recorded_at_close(db, d, kStopped, done)});
  if (queued) return;
  finish();
  if (!lane.events_closed()) {
    webhooks::log_dropped(*d, kNoRoom);
    if (lane.post_mark({.key = d->webhook_id,
                        .share = d->tenant_id,
                        .run = [db, d] { webhooks::record_not_sent(db, *d, kNoRoom); },
                        .closed = recorded_at_close(db, d, kNoRoom, nullptr)}))
      return;
  }
  webhooks::record_not_sent(db, *d, lane.events_closed() ? kStopping : kNoRoom);
}

}  // namespace

shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&)) { return answer_checked(body); }

shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&)) { return answer_checked(body); }

kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id) {
  if (!state.keystore) return kv::fail(std::string(kNoKeystore));
  return TRY(state.keystore->get_or_create_tenant_key(tenant_id));
}

void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data) {
  if (!state.webhook_client || !state.keystore) return;
  auto planned = webhooks::plan_deliveries(state.app_db, *state.keystore, tenant_id, event, data, core::now_rfc3339());
  if (!planned || planned->empty()) return;
  auto& lane = app.lane(kWebhookLaneName, kWebhookLane);
  static std::atomic<int> waiting{0};
  struct Leave {
    ~Leave() { waiting.fetch_sub(1); }
  } leave;
  const bool waits = waiting.fetch_add(1) < kWaitingProducers && lane.waiting_event_bytes() == 0;
  auto done = waits ? std::make_shared<Countdown>(planned->size()) : nullptr;
  for (auto& d : *planned) queue(lane, state, std::make_shared<const webhooks::Delivery>(std::move(d)), done);
  if (done) done->wait_for(kProducerWait);
}

}  // namespace commands
