#include "auth/refresh.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <unordered_map>

#include "auth/id_token.h"
#include "auth/tokens.h"

namespace auth {
namespace {

constexpr auto kPassWait = std::chrono::seconds(30);
constexpr std::int64_t kRenewalMargin = 300;

struct RefreshTask : std::enable_shared_from_this<RefreshTask> {
  RefreshTask(shell::App& a, std::shared_ptr<AuthManager> m) : app(a), auth(std::move(m)), timer(a.runtime()) {}

  // The pass waits on the provider on the identity lane; a full lane skips this pass.
  void schedule() {
    timer.expires_after(kPassWait);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      auto pass = [self] {
        try {
          refresh_session_once(self->app, self->auth->config);
        } catch (...) {
          // No failure ends the task.
        }
        self->schedule();
      };
      if (!self->app.lane(kIdentityLaneName, kIdentityLane).try_post(pass)) self->schedule();
    });
  }

  shell::App& app;
  std::shared_ptr<AuthManager> auth;
  boost::asio::steady_timer timer;
};

using Renewal = AuthResult<TokenResponse>;

struct Renewals {
  std::mutex m;
  std::unordered_map<std::string, std::shared_future<Renewal>> in_flight;  // by refresh token
};

Renewals& renewals() {
  static Renewals r;
  return r;
}

}  // namespace

AuthResult<TokenResponse> shared_renewal(const AuthConfig& config, const std::string& refresh_token) {
  Renewals& r = renewals();
  std::promise<Renewal> mine;
  std::shared_future<Renewal> theirs;
  {
    std::lock_guard lock(r.m);
    auto [it, first] = r.in_flight.try_emplace(refresh_token);
    if (first)
      it->second = mine.get_future().share();
    else
      theirs = it->second;
  }
  if (theirs.valid()) return theirs.get();
  struct Done {
    Renewals& r;
    const std::string& token;
    ~Done() {
      std::lock_guard lock(r.m);
      r.in_flight.erase(token);
    }
  };
  Renewal answer = [&]() -> Renewal {
    Done done{r, refresh_token};
    return refresh_tokens(config, refresh_token);
  }();
  mine.set_value(answer);
  return answer;
}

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
  auto tokens = shared_renewal(config, *copy->refresh_token);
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
