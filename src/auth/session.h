// Identity-provider settings, the shared sign-in state and the process-wide session slot.
// The slot is one mutex over an optional session; hold `SessionSlot::lock()` for as short
// a time as the work allows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace auth {

struct AuthConfig {
  std::string issuer;       // "https://{AUTH0_DOMAIN}/"
  std::string client_id;
  std::string redirect_uri;  // "http://localhost:8420/auth/callback"
  std::vector<std::string> scopes;
  std::optional<std::string> audience;

  // Reads AUTH0_DOMAIN, AUTH0_CLIENT_ID and AUTH0_AUDIENCE; never fails.
  static AuthConfig from_env();
};

// A sign-in in progress: the PKCE verifier and the CSRF state, each behind its own mutex.
struct AuthManager {
  AuthConfig config;
  std::mutex pkce_mutex;
  std::optional<std::string> pkce_verifier;
  std::mutex state_mutex;
  std::optional<std::string> csrf_state;

  explicit AuthManager(AuthConfig c) : config(std::move(c)) {}
};

struct Auth0Claims {
  std::string sub;
  std::optional<std::string> email;
};

struct AuthSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string id_token;
  long long expires_at = 0;  // Unix seconds
  Auth0Claims claims;
};

// The process-wide session, in memory only; every start begins signed out.
class SessionSlot {
 public:
  static SessionSlot& instance();
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }
  // Only valid while holding lock().
  std::optional<AuthSession>& session() { return session_; }

 private:
  std::mutex m_;
  std::optional<AuthSession> session_;
};

}  // namespace auth
