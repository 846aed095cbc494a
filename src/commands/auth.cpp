#include "commands/auth.h"

#include "app/app_state.h"
#include "auth/http.h"
#include "auth/id_token.h"
#include "auth/idle.h"
#include "auth/provisioning.h"
#include "auth/refresh.h"
#include "auth/sign_in.h"
#include "auth/tokens.h"

namespace commands {
namespace {

using auth::AuthError;
using auth::SessionSlot;

// Told to every page whenever the session starts or ends here (sign-in, sign-out, idle
// sign-out); a page reads the session again and shows what it now is.
constexpr std::string_view kSessionChanged = "auth:session-changed";

kv::Result<codec::Json> auth_login(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auth::AuthManager& manager = *state->auth;
  if (auto missing = manager.config.missing_setting())
    return std::unexpected(kv::Error(auth::oauth_flow(*missing + " not configured")));
  if (!manager.config.setting_error.empty())
    return std::unexpected(kv::Error(auth::oauth_flow(manager.config.setting_error)));
  if (auto idle = auth::idle_limit_from_env(); !idle.error.empty())
    return std::unexpected(kv::Error(auth::oauth_flow(idle.error)));
  auto [code, returned_state] = TRY(auth::open_auth_window(manager));
  auto tokens = TRY(auth::exchange_code(manager, code, returned_state));
  if (!tokens.id_token) return kv::fail("No ID token in response");
  auto claims = TRY(auth::decode_id_token(*tokens.id_token, manager.config));
  auto profile = auth::login_profile(claims);
  auto answer = auth::sync_identity_user(*state->app_db.pool, profile);
  if (!answer) return kv::fail("Failed to sync user: " + answer.error().text());
  SessionSlot::instance().store(auth::AuthSession::make(std::move(tokens), std::move(claims)));
  in.app().emit(kSessionChanged, codec::Json(nullptr));
  return std::move(*answer);
}

// One look at the session and the answer it gives; nothing when the session was renewed by
// another caller, replaced or ended while the look waited, so that the answer never speaks for
// a session that no longer stands.
std::optional<kv::Result<codec::Json>> session_answer(shell::Invocation& in, AppState& state) {
  const auth::AuthConfig& config = state.auth->config;
  SessionSlot& slot = SessionSlot::instance();
  std::optional<auth::UserInfo> claims;
  std::string refresh_token, subject;
  std::uint64_t generation = 0;
  {
    auto lock = slot.lock();
    auto& session = slot.session();
    if (!session) return codec::Json(nullptr);
    subject = session->claims.sub;
    generation = slot.generation();
    if (auth::unix_now() < session->expires_at)
      claims = session->claims;
    else if (session->refresh_token)
      refresh_token = *session->refresh_token;
    else
      return codec::Json(nullptr);
  }
  // Any answer computed for `subject` stands only while the session still names it.
  auto for_subject = [&](kv::Result<codec::Json> answer) -> std::optional<kv::Result<codec::Json>> {
    if (slot.subject() != subject) return std::nullopt;
    return answer;
  };
  auto synced = [&](const auth::UserInfo& who, std::string_view failure) -> kv::Result<codec::Json> {
    auto answer = auth::sync_identity_user(*state.app_db.pool, auth::session_profile(who));
    if (!answer) return kv::fail(std::string(failure) + answer.error().text());
    return std::move(*answer);
  };
  if (claims) return for_subject(synced(*claims, "Failed to get user: "));

  auto renewal = auth::shared_renewal(config, refresh_token, generation);
  if (!renewal) return std::nullopt;
  auto tokens = renewal->get();
  if (!tokens) return for_subject(std::unexpected(kv::Error(tokens.error())));
  if (!tokens->id_token) return for_subject(kv::fail("No ID token in refresh response"));
  auto renewed_claims = auth::decode_id_token(*tokens->id_token, config);
  if (!renewed_claims) return for_subject(std::unexpected(kv::Error(renewed_claims.error())));
  // A renewal for another identity never takes over the session: it ends it.
  if (renewed_claims->sub != subject) {
    if (!slot.clear_if_unchanged(generation, [&] { in.app().emit("auth:session-expired", codec::Json(nullptr)); }))
      return std::nullopt;
    return std::unexpected(kv::Error(AuthError{AuthError::Kind::TokenValidation, "InvalidSubject"}));
  }
  // A sign-out or a newer session stored meanwhile stays in force.
  slot.store_if_unchanged(generation, auth::AuthSession::make(std::move(*tokens), *renewed_claims));
  renewal.reset();
  return for_subject(synced(*renewed_claims, "Failed to sync user: "));
}

// Rounds of session_answer before the call answers as signed out: each one ends early only
// when the session changed while it waited.
constexpr int kSessionRounds = 4;

kv::Result<codec::Json> auth_get_session(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  for (int round = 0; round < kSessionRounds; ++round)
    if (auto answer = session_answer(in, *state)) return std::move(*answer);
  return codec::Json(nullptr);
}

kv::Result<codec::Json> auth_is_authenticated(shell::Invocation&) {
  SessionSlot& slot = SessionSlot::instance();
  auto lock = slot.lock();
  return codec::Json(slot.session().has_value());
}

kv::Result<codec::Json> auth_logout(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto taken = SessionSlot::instance().take();
  if (!taken) return codec::Json(nullptr);
  in.app().emit(kSessionChanged, codec::Json(nullptr));
  // The provider's answer is not looked at; the local sign-out stands either way.
  (void)auth::http::get(auth::build_logout_url(state->auth->config));
  return codec::Json(nullptr);
}

// {input, inputAgeMs}: a page had input since its last report, the latest `inputAgeMs` ago (0
// when left out). Answers this process's launch id, the session's time without input in any
// page (null when signed out) and the idle limit.
kv::Result<codec::Json> auth_session_clock(shell::Invocation& in) {
  auto input = TRY(in.arg<std::optional<bool>>("input"));
  auto age = TRY(in.arg<std::optional<std::int64_t>>("inputAgeMs"));
  const std::int64_t limit = auth::idle_limit_from_env().ms;
  if (input.value_or(false)) auth::note_input(age.value_or(0), limit);
  auto idle = auth::idle_ms();
  codec::Json answer = codec::Json::object();
  answer["launch"] = auth::launch_id();
  answer["idleMs"] = idle ? codec::Json(*idle) : codec::Json(nullptr);
  answer["limitMs"] = limit;
  return answer;
}

// Signs out only when no page of the session had input for the idle limit; answers whether it did.
kv::Result<codec::Json> auth_idle_logout(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  if (!auth::sign_out_if_idle(auth::idle_limit_from_env().ms)) return codec::Json(false);
  in.app().emit(kSessionChanged, codec::Json(nullptr));
  (void)auth::http::get(auth::build_logout_url(state->auth->config));
  return codec::Json(true);
}

}  // namespace

void register_auth_commands(shell::Dispatcher& d) {
  // The calls that may wait on the identity provider run on its lane.
  auto& identity = d.app().lane(auth::kIdentityLaneName, auth::kIdentityLane);
  d.add("auth_login", identity, auth_login);
  d.add("auth_get_session", identity, auth_get_session);
  d.add("auth_is_authenticated", shell::Mode::Task, auth_is_authenticated);
  d.add("auth_logout", identity, auth_logout);
  d.add("auth_idle_logout", identity, auth_idle_logout);
  d.add("auth_session_clock", shell::Mode::Task, auth_session_clock);
}

}  // namespace commands
