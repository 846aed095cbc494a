#include "commands/common.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "auth/guard.h"
#include "core/time.h"
#include "core/write_watch.h"
#include "db/pg/lost.h"
#include "webhooks/away.h"

namespace commands {

namespace {

// A read-back that the database did not answer is tried again after this.
constexpr webhooks::away::Pause kReadBackPause{std::chrono::milliseconds(100), std::chrono::milliseconds(500)};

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

// Notes whether a step changed stored data or may have, and passes every question and note on
// to the watch that was this thread's before it.
class WriteSeen final : public core::WriteWatch {
 public:
  WriteSeen() : outer_(core::detail::t_write_watch) {}
  std::optional<std::string_view> refusal_before_write() const override {
    return outer_ ? outer_->refusal_before_write() : std::nullopt;
  }
  void wrote() override {
    seen = true;
    if (outer_) outer_->wrote();
  }
  bool seen = false;

 private:
  core::WriteWatch* outer_;
};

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

kv::Result<ProducerStep> ProducerStep::owe(webhooks::WebhookEvent event) {
  auto owed = webhooks::OwedEvents::process().owe(event);
  if (!owed) return kv::fail(std::string(kStopping));
  return ProducerStep(std::move(owed));
}

ProducerStep::~ProducerStep() {
  if (owed_) webhooks::OwedEvents::process().drop(owed_);
}

void ProducerStep::of(std::string tenant_id) {
  webhooks::OwedEvents::process().bind(*owed_, tenant_id);
  tenant_id_ = std::move(tenant_id);
}

kv::Result<void> ProducerStep::writes() {
  if (!webhooks::OwedEvents::process().write(*owed_)) return kv::fail(std::string(kStopping));
  return {};
}

bool ProducerStep::watched(const std::function<void()>& write, std::vector<int>& lost) {
  WriteSeen seen;
  {
    db::pg::LostStatements broken;
    core::ScopedWriteWatch scope(&seen);
    write();
    lost = broken.server_pids();
  }
  return seen.seen;
}

std::optional<std::string> ProducerStep::read_back(const AppState& state, const std::vector<int>& lost,
                                                   const std::function<std::optional<std::string>()>& read) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kReadBackTime;
  bool ended = lost.empty();
  std::chrono::milliseconds pause{};
  for (;;) {
    std::optional<std::string> why;
    if (!ended) {
      // A statement still waiting at the server (behind a lock) could take effect after the
      // read: its process is ended first.
      auto gone = state.app_db.pool ? db::pg::end_server_processes(*state.app_db.pool, lost)
                                    : db::pg::PgResult<bool>(std::unexpected(db::pg::PgError{"no application database", {}}));
      if (!gone && !webhooks::away::met(gone.error())) return gone.error().text();
      if (!gone) why = gone.error().text();
      else if (!*gone) why = "the statement of the lost connection still runs at the database";
      else ended = true;
    }
    if (ended && !(why = read())) return std::nullopt;
    const auto now = Clock::now();
    if (now >= until) return why;
    pause = kReadBackPause.after(pause);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
  }
}

bool ProducerStep::subscribed(shell::App& app, const AppState& state) {
  if (subscribed_) return *subscribed_;
  if (!state.webhook_client || !state.keystore) return *(subscribed_ = false);
  auto read = webhook_deliveries(app, state)->subscribers(tenant_id_);
  if (!read) return *(subscribed_ = true);
  const std::string name(webhooks::event_name(owed_->event));
  subscribed_ = std::any_of(read->webhooks.begin(), read->webhooks.end(), [&](const records::Webhook& w) {
    return w.enabled && webhooks::subscribes(w, name);
  });
  read_ = std::move(*read);
  return *subscribed_;
}

void ProducerStep::announce(shell::App& app, const AppState& state, const codec::Json& data) {
  announce(app, state, codec::JsonText{codec::dump(data)});
}

void ProducerStep::announce(shell::App& app, const AppState& state, codec::JsonText data) {
  if (!state.webhook_client || !state.keystore) return;
  webhook_deliveries(app, state)
      ->announce({tenant_id_, owed_->event, std::move(data), core::now_rfc3339(), owed_, std::move(read_)});
}

void ProducerStep::announce_lost(shell::App& app, const AppState& state, const std::string& why) {
  if (!state.webhook_client || !state.keystore) return;
  // One line: the client's text may run over several.
  std::string reason;
  for (char c : why) {
    if (c == '\n' || c == '\t') {
      if (!reason.empty() && reason.back() != ' ') reason += ' ';
    } else {
      reason += c;
    }
  }
  webhook_deliveries(app, state)
      ->announce({tenant_id_, owed_->event, codec::JsonText{"{}"}, core::now_rfc3339(), owed_, std::move(read_),
                  "the database's answer to its command's write was lost, and whether the write was made could not "
                  "be read: " + reason});
}

}  // namespace commands
