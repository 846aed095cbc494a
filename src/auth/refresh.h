// The background session refresh: a timer on the App's worker pool that, every 30 seconds for
// the life of the process, has the identity lane renew a session that expires within 300
// seconds and tell the pages with "auth:session-refreshed" or, when it cannot,
// "auth:session-expired". Renewals of one refresh token share one request.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "auth/tokens.h"
#include "db/app_db/mod.h"
#include "shell/app.h"

namespace auth {

// Everything that waits on the identity provider (sign-in, a session read that renews,
// sign-out, the refresh pass) runs on this lane.
inline constexpr std::string_view kIdentityLaneName = "identity";
inline const shell::LaneSpec kIdentityLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many sign-in requests are running; please try again shortly.",
};

// One renewal of a refresh token, shared by every caller that asks for it while any caller
// still holds it: hold it until the renewed session is stored (or refused), so that a caller
// that read the old token meanwhile gets this answer instead of sending the token again.
class SharedRenewal {
 public:
  SharedRenewal(std::string refresh_token, std::shared_future<AuthResult<TokenResponse>> answer);
  SharedRenewal(SharedRenewal&& other) noexcept;
  SharedRenewal& operator=(SharedRenewal&&) = delete;
  ~SharedRenewal();
  // Waits for the provider's answer.
  const AuthResult<TokenResponse>& get() const { return answer_.get(); }

 private:
  std::string token_;
  std::shared_future<AuthResult<TokenResponse>> answer_;
  bool held_ = true;
};

// The renewal with this refresh token, read from the session at `generation`: the one held by
// another caller, else a new request. Nothing when no renewal of it is held and the session
// changed since `generation` (it was renewed, replaced or ended): read the session again.
// Thread-safe.
std::optional<SharedRenewal> shared_renewal(const AuthConfig& config, const std::string& refresh_token,
                                            std::uint64_t generation);

// For tests: runs `*hook` at the start of each store of a renewed session (SessionSlot::
// store_if_unchanged, in session.cpp), outside the slot's lock, so that a test can hold the
// store back; nullptr: nothing runs.
void set_renewal_store_hook(const std::function<void()>* hook);

void start_session_refresh_task(shell::App& app, std::shared_ptr<AuthManager> auth, db::app_db::AppDatabase app_db);

// One pass of the task, on the calling thread.
void refresh_session_once(shell::App& app, const AuthConfig& config);

}  // namespace auth
