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

// The renewals still held by a caller, by the refresh token they renew.
struct Renewals {
  struct Entry {
    std::shared_future<Renewal> answer;
    int holders = 0;
  };
  std::mutex m;
  std::unordered_map<std::string, Entry> held;
};

Renewals& renewals() {
  static Renewals r;
  return r;
}

}  // namespace

SharedRenewal::SharedRenewal(std::string refresh_token, std::shared_future<Renewal> answer)
    : token_(std::move(refresh_token)), answer_(std::move(answer)) {}

SharedRenewal::SharedRenewal(SharedRenewal&& other) noexcept
    : token_(std::move(other.token_)), answer_(std::move(other.answer_)), held_(other.held_) {
  other.held_ = false;
}

SharedRenewal::~SharedRenewal() {
  if (!held_) return;
  Renewals& r = renewals();
  std::lock_guard lock(r.m);
  auto it = r.held.find(token_);
  if (it != r.held.end() && --it->second.holders == 0) r.held.erase(it);
}

std::optional<SharedRenewal> shared_renewal(const AuthConfig& config, const std::string& refresh_token,
                                            std::uint64_t generation) {
  Renewals& r = renewals();
  std::promise<Renewal> mine;
  std::shared_future<Renewal> answer = mine.get_future().share();
  {
    std::lock_guard lock(r.m);
    if (auto it = r.held.find(refresh_token); it != r.held.end()) {
      ++it->second.holders;
      return SharedRenewal(refresh_token, it->second.answer);
    }
    // A holder stores before it lets go, so a token read before that store is seen here as a
    // changed session and never sent again.
    {
      SessionSlot& slot = SessionSlot::instance();
      auto slot_lock = slot.lock();
      if (slot.generation() != generation) return std::nullopt;
    }
    r.held.emplace(refresh_token, Renewals::Entry{answer, 1});
  }
  SharedRenewal held(refresh_token, answer);
  mine.set_value([&]() -> Renewal {
    try {
      return refresh_tokens(config, refresh_token);
    } catch (const std::exception& e) {
      return std::unexpected(AuthError{AuthError::Kind::Network, e.what()});
    } catch (...) {
      return std::unexpected(AuthError{AuthError::Kind::Network, "unexpected error"});
    }
  }());
  return held;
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
  // Held until the store below, so that callers that read the same token share this answer.
  auto renewal = shared_renewal(config, *copy->refresh_token, generation);
  if (!renewal) return;  // renewed, replaced or ended meanwhile: the next pass looks again
  auto tokens = renewal->get();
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
