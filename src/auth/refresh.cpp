#include "auth/refresh.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "auth/id_token.h"
#include "auth/tokens.h"

namespace auth {
namespace {

constexpr auto kPassWait = std::chrono::seconds(30);
constexpr std::int64_t kRenewalMargin = 300;

struct RefreshTask : std::enable_shared_from_this<RefreshTask> {
  RefreshTask(shell::App& a, std::shared_ptr<AuthManager> m) : app(a), auth(std::move(m)), timer(a.runtime()) {}

  void schedule() {
    timer.expires_after(kPassWait);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      try {
        refresh_session_once(self->app, self->auth->config);
      } catch (...) {
        // No failure ends the task.
      }
      self->schedule();
    });
  }

  shell::App& app;
  std::shared_ptr<AuthManager> auth;
  boost::asio::steady_timer timer;
};

}  // namespace

void refresh_session_once(shell::App& app, const AuthConfig& config) {
  SessionSlot& slot = SessionSlot::instance();
  std::optional<AuthSession> copy;
  std::uint64_t generation = 0;
  {
    auto lock = slot.lock();
    if (!slot.session()) return;
    copy = slot.session();
    generation = slot.generation();
  }
  if (copy->expires_at - unix_now() > kRenewalMargin) return;
  // Only the session this pass looked at is ended; a sign-out or new sign-in meanwhile stands.
  auto end_session = [&] {
    slot.clear_if_unchanged(generation, [&] { app.emit("auth:session-expired", codec::Json(nullptr)); });
  };
  if (!copy->refresh_token) return end_session();
  auto tokens = refresh_tokens(config, *copy->refresh_token);
  if (!tokens) return end_session();
  UserInfo claims = copy->claims;
  if (tokens->id_token) {
    // An ID token of another issuer (refused by the decoder) or another subject ends the session.
    auto decoded = decode_id_token(*tokens->id_token, config);
    if (!decoded || decoded->sub != copy->claims.sub) return end_session();
    claims = std::move(*decoded);
  }
  if (slot.store_if_unchanged(generation, AuthSession::make(std::move(*tokens), std::move(claims))))
    app.emit("auth:session-refreshed", codec::Json(nullptr));
}

void start_session_refresh_task(shell::App& app, std::shared_ptr<AuthManager> auth, db::app_db::AppDatabase) {
  std::make_shared<RefreshTask>(app, std::move(auth))->schedule();
}

}  // namespace auth
