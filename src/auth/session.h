// Identity-provider settings, the pending sign-in (PKCE pair and state), the token and claim
// records, the sign-in error type and the process-wide session slot. Every type here is safe
// to share between threads; the slot's lock is held only for a test, a copy or a swap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace auth {

inline constexpr int kDefaultCallbackPort = 8420;
// "http://localhost:{port}/auth/callback"
std::string callback_address(int port);

struct AuthConfig {
  std::string issuer;        // "https://" + AUTH0_DOMAIN, unchanged
  std::string client_id;
  std::string redirect_uri;  // callback_address(KESTRELVANE_CALLBACK_PORT, default 8420)
  std::vector<std::string> scopes;
  std::optional<std::string> audience;
  std::string claims_namespace;  // CLAIMS_NAMESPACE; empty: no custom claims are read
  std::string setting_error;     // why a setting was refused (sign-in answers it); empty: none

  // Reads AUTH0_CLIENT_ID, AUTH0_DOMAIN, AUTH0_AUDIENCE, CLAIMS_NAMESPACE and
  // KESTRELVANE_CALLBACK_PORT; never fails: a refused setting goes to setting_error.
  static AuthConfig from_env();
  static AuthConfig make(std::string client_id, std::string_view domain, std::optional<std::string> audience);

  // The first missing provider setting ("AUTH0_DOMAIN", "AUTH0_CLIENT_ID"), if any.
  std::optional<std::string> missing_setting() const;
  std::string token_endpoint() const { return issuer + "/oauth/token"; }
};

// The error of the sign-in code; its text is what the user sees.
struct AuthError {
  enum class Kind { PkceGeneration, OAuthFlow, TokenExchange, TokenValidation, CallbackServer, Network };
  Kind kind;
  std::string detail;

  std::string text() const;
};
template <class T>
using AuthResult = kv::Result<T, AuthError>;

inline AuthError oauth_flow(std::string detail) { return {AuthError::Kind::OAuthFlow, std::move(detail)}; }

struct PkceChallenge {
  std::string verifier;   // base64url of 32 random bytes, 43 characters
  std::string challenge;  // base64url of SHA-256(verifier)
};

// Fresh pair from the OS random source.
AuthResult<PkceChallenge> make_pkce();
// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
std::string percent_encode(std::string_view value);

// The values of one sign-in attempt, always replaced and read together.
struct PendingSignIn {
  PkceChallenge pkce;
  std::string state;
};

// The sign-in in progress: its PKCE pair and state behind one mutex, held only for a copy or
// a swap.
struct AuthManager {
  AuthConfig config;
  std::mutex pending_mutex;
  std::optional<PendingSignIn> pending;

  explicit AuthManager(AuthConfig c) : config(std::move(c)) {}

  // Replaces the pending values and returns the authorization address; prints it without
  // the state.
  AuthResult<std::string> build_authorize_url();
  std::optional<PendingSignIn> pending_copy();
  std::optional<std::string> pending_state_copy();
  std::optional<PkceChallenge> pending_pkce_copy();
  void clear_pending();
  // Empties the pending values only while they are still the attempt with this state.
  void clear_pending_if(std::string_view state);
};

std::string build_logout_url(const AuthConfig& config);

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};
// Strict reading: unknown members skipped, duplicates, missing or mistyped members refused.
kv::Result<TokenResponse, std::string> parse_token_response(std::string_view body);

// The claims of an ID token that the system reads.
struct Auth0Claims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> nickname;
  std::optional<std::string> picture;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> org_id;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<std::string> company_name;
};

// The identity a session keeps.
struct UserInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> nickname;  // "nickname", else "name"
  std::optional<std::string> org_id;
  std::vector<std::string> roles;
  std::map<std::string, std::string> metadata;
  std::optional<std::string> company_name;
};

struct AuthSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;  // Unix seconds
  UserInfo claims;

  // expires_at = now in whole seconds + expires_in.
  static AuthSession make(TokenResponse tokens, UserInfo claims);
};

std::int64_t unix_now();

// The process-wide session, in memory only; every start begins signed out. Each store or
// take bumps a generation number so that a renewal computed from an older copy can tell
// whether the slot changed meanwhile.
class SessionSlot {
 public:
  static SessionSlot& instance();
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }
  // Only valid while holding lock(); read it, write through the functions below.
  std::optional<AuthSession>& session() { return session_; }
  std::uint64_t generation() const { return generation_; }

  // Each of these takes the lock itself.
  void store(AuthSession s);
  std::optional<AuthSession> take();
  // The stored session's subject; nothing when signed out.
  std::optional<std::string> subject();
  // Stores / empties only when no store or take happened since `generation` was read. A
  // renewal that names another subject than the stored session is refused and ends the
  // session (a foreign identity never takes over a signed-in one).
  bool store_if_unchanged(std::uint64_t generation, AuthSession s);
  template <class BeforeClear>
  bool clear_if_unchanged(std::uint64_t generation, BeforeClear&& before) {
    std::lock_guard l(m_);
    if (generation_ != generation || !session_) return false;
    before();
    session_.reset();
    ++generation_;
    return true;
  }

 private:
  std::mutex m_;
  std::optional<AuthSession> session_;
  std::uint64_t generation_ = 0;
};

// The stand-in address for an identity without an e-mail claim, unique to its subject.
std::string placeholder_email(std::string_view sub);

}  // namespace auth
