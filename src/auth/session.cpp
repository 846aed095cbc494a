/*
 * Builds the provider settings from the environment, prepares a sign-in attempt and keeps the
 * resulting session in one process-wide slot. build_authorize_url makes a PKCE pair and a state,
 * parks them in the AuthManager and puts the challenge and state into the address; the verifier
 * stays behind for the exchange. AuthSession::make turns a token answer and its claims into the
 * record that SessionSlot holds. Every change of that record raises a generation number, which
 * renewals and the idle sign-out read first and present again when they write. The time of the
 * last input shares the slot's mutex.
 */
#include "auth/session.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "auth/idle.h"
#include "auth/refresh.h"
#include "codec/json.h"
#include "core/boot_clock.h"
#include "core/settings.h"
#include "core/test_hook.h"
#include "core/uuid.h"

namespace auth {
namespace {

// Base64 with '-' and '_' and no '=' padding, so the text can stand in a URL. One left-over byte
// gives two characters and two give three: 32 bytes are ten groups of three (40 characters) plus
// two bytes (3 characters), 43 in all, which is also what the reserve works out: (32 * 4 + 2) / 3
// = 43.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    std::uint32_t n = data[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty, hence
// the fixed text.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "random source unavailable";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The address without its "state" parameter, for the log line.
std::string without_state(const std::string& url) {
  auto at = url.find("&state=");
  if (at == std::string::npos) return url;
  // The search starts one past the '&' that opens the parameter, otherwise it would find that same
  // '&'. "a&state=x&b=1" becomes "a&b=1".
  auto end = url.find('&', at + 1);
  return url.substr(0, at) + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

std::string callback_address(int port) { return fmt::format("http://localhost:{}/auth/callback", port); }

AuthConfig AuthConfig::make(std::string client_id, std::string_view domain, std::optional<std::string> audience) {
  AuthConfig c;
  c.issuer = "https://" + std::string(domain);
  c.client_id = std::move(client_id);
  c.redirect_uri = callback_address(kDefaultCallbackPort);
  c.scopes = {"openid", "profile", "email", "offline_access"};
  c.audience = std::move(audience);
  return c;
}

AuthConfig AuthConfig::from_env() {
  auto client_id = core::env("AUTH0_CLIENT_ID").value_or("");
  auto domain = core::env("AUTH0_DOMAIN").value_or("");
  // An audience set to the empty text is still an audience.
  std::optional<std::string> audience;
  if (const char* a = std::getenv("AUTH0_AUDIENCE")) audience = a;
  AuthConfig c = make(std::move(client_id), domain, std::move(audience));
  c.claims_namespace = core::env("CLAIMS_NAMESPACE").value_or("");
  // Only the port can change: the callback stays on this machine's loopback name.
  if (auto port = core::env("KESTRELVANE_CALLBACK_PORT")) {
    // Five digits at most keep atoi far from overflow, and the digit test refuses signs and spaces
    // that atoi would accept. "70000" passes here and fails the range test below; on any refusal
    // redirect_uri keeps the default port set by make.
    bool digits = port->size() <= 5 && std::all_of(port->begin(), port->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    int value = digits ? std::atoi(port->c_str()) : 0;
    if (value >= 1 && value <= 65535)
      c.redirect_uri = callback_address(value);
    else
      c.setting_error = fmt::format("KESTRELVANE_CALLBACK_PORT must be a port number from 1 to 65535, not \"{}\"", *port);
  }
  return c;
}

std::optional<std::string> AuthConfig::missing_setting() const {
  if (issuer.size() <= 8) return "AUTH0_DOMAIN";
  if (client_id.empty()) return "AUTH0_CLIENT_ID";
  return std::nullopt;
}

std::string AuthError::text() const {
  switch (kind) {
    case Kind::PkceGeneration: return "PKCE generation failed: " + detail;
    case Kind::OAuthFlow: return "OAuth flow failed: " + detail;
    case Kind::TokenExchange: return "Token exchange failed: " + detail;
    case Kind::TokenValidation: return "Token validation failed: " + detail;
    case Kind::CallbackServer: return "Callback server error: " + detail;
    case Kind::Network: return "Network error: " + detail;
  }
  return detail;
}

AuthResult<PkceChallenge> make_pkce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::unexpected(AuthError{AuthError::Kind::PkceGeneration, openssl_error_text()});
  PkceChallenge p;
  p.verifier = base64url(bytes, sizeof bytes);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers the verifier's 43 text characters, not the 32 random bytes behind them,
  // because the provider is later sent that text and hashes it to compare.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = base64url(digest, sizeof digest);
  return p;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

AuthResult<std::string> AuthManager::build_authorize_url() {
  auto pkce = TRY(make_pkce());
  std::string state = core::random_uuid();
  {
    // Pair and state are replaced together under the lock, and before the address is returned, so
    // that an answer to this address finds its own values. A failure in make_pkce returns earlier
    // and leaves the previous attempt in place.
    std::lock_guard l(pending_mutex);
    pending = PendingSignIn{pkce, state};
  }
  std::string scope;
  // Joins the scopes with single spaces; percent_encode later turns each space into %20.
  for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
  std::string url = config.issuer + "/authorize?client_id=" + percent_encode(config.client_id) +
                    "&redirect_uri=" + percent_encode(config.redirect_uri) +
                    "&response_type=code&scope=" + percent_encode(scope) + "&state=" + percent_encode(state) +
                    "&code_challenge=" + percent_encode(pkce.challenge) + "&code_challenge_method=S256";
  if (config.audience) url += "&audience=" + percent_encode(*config.audience);
  std::printf("DEBUG: Auth URL = %s\n", without_state(url).c_str());
  std::fflush(stdout);
  return url;
}

std::optional<PendingSignIn> AuthManager::pending_copy() {
  std::lock_guard l(pending_mutex);
  return pending;
}

std::optional<std::string> AuthManager::pending_state_copy() {
  std::lock_guard l(pending_mutex);
  if (!pending) return std::nullopt;
  return pending->state;
}

std::optional<PkceChallenge> AuthManager::pending_pkce_copy() {
  std::lock_guard l(pending_mutex);
  if (!pending) return std::nullopt;
  return pending->pkce;
}

void AuthManager::clear_pending() {
  std::lock_guard l(pending_mutex);
  pending.reset();
}

// Lets a finished attempt clean up after itself without wiping the values of a newer one that has
// replaced it.
void AuthManager::clear_pending_if(std::string_view state) {
  std::lock_guard l(pending_mutex);
  if (pending && pending->state == state) pending.reset();
}

std::string build_logout_url(const AuthConfig& config) {
  return config.issuer + "/v2/logout?client_id=" + percent_encode(config.client_id);
}

kv::Result<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto value = codec::parse(body);
  if (!value) return std::unexpected("error decoding response body: " + value.error());
  TokenResponse t;
  codec::ObjectReader r(*value, "struct TokenResponse");
  r.required("access_token", t.access_token)
      .required("token_type", t.token_type)
      .required("expires_in", t.expires_in)
      .optional("refresh_token", t.refresh_token)
      .optional("id_token", t.id_token);
  // The reader's verdict comes only from finish(), so t must not be used before this test.
  if (auto done = r.finish(); !done) return std::unexpected("error decoding response body: " + done.error());
  return t;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

AuthSession AuthSession::make(TokenResponse tokens, UserInfo claims) {
  AuthSession s;
  s.access_token = std::move(tokens.access_token);
  s.refresh_token = std::move(tokens.refresh_token);
  s.id_token = std::move(tokens.id_token);
  // The lifetime counts from the moment the session is built: 3600 at Unix second 1000000 gives
  // 1003600. If the answer has no refresh token, the session has none either; nothing is carried
  // over from an earlier session here.
  s.expires_at = unix_now() + static_cast<std::int64_t>(tokens.expires_in);
  s.claims = std::move(claims);
  return s;
}

SessionSlot& SessionSlot::instance() {
  static SessionSlot slot;
  return slot;
}

namespace {

// CLOCK_BOOTTIME counts the time the machine slept (time without input) and, unlike the wall
// clock, is never stepped.
std::int64_t idle_clock_ms() { return core::boot_time_ms(); }

// The session's last input on idle_clock_ms(), guarded by the slot's lock.
std::int64_t last_input_ms = 0;

}  // namespace

void SessionSlot::store(AuthSession s) {
  std::lock_guard l(m_);
  session_ = std::move(s);
  ++generation_;
  // A sign-in counts as input, so the idle time starts at zero and not at whatever an earlier
  // session left.
  last_input_ms = idle_clock_ms();
}

std::optional<AuthSession> SessionSlot::take() {
  std::lock_guard l(m_);
  std::optional<AuthSession> out;
  out.swap(session_);
  // Raised even when the slot was already empty. A renewal that read generation 7 before a
  // sign-out finds 8 and is refused, so it cannot bring the ended session back.
  ++generation_;
  return out;
}

std::optional<std::string> SessionSlot::subject() {
  std::lock_guard l(m_);
  if (!session_) return std::nullopt;
  return session_->claims.sub;
}

namespace {

constinit core::TestHook renewal_store_hook;

}  // namespace

void set_renewal_store_hook(const std::function<void()>* hook) { renewal_store_hook.set(hook); }

bool SessionSlot::store_if_unchanged(std::uint64_t generation, AuthSession s) {
  renewal_store_hook.pass();
  std::lock_guard l(m_);
  if (generation_ != generation) return false;
  if (session_ && session_->claims.sub != s.claims.sub) {
    std::fprintf(stderr, "[auth] A renewal named another subject; the session ends\n");
    session_.reset();
    // Ending the session is a change too: other writers still holding the old generation must be
    // turned away.
    ++generation_;
    return false;
  }
  // last_input_ms is left alone on purpose: a renewal is not user input, and resetting it here
  // would keep an unattended session from ever reaching its idle limit.
  session_ = std::move(s);
  ++generation_;
  return true;
}

std::string placeholder_email(std::string_view sub) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(sub.data()), sub.size(), digest);
  std::string hex;
  // The first 16 of the 32 digest bytes, as 32 hex digits; the same subject gets the same address
  // each time.
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return "no-email-" + hex + "@users.invalid";
}

IdleLimit idle_limit_from_env() {
  IdleLimit limit;
  auto value = core::env("KESTRELVANE_IDLE_LIMIT_SECONDS");
  if (!value) return limit;
  // The same guard as for the callback port: five digits hold the maximum of 86400 and cannot
  // overflow atoi. "90" gives 90000 ms; a refused value leaves limit.ms at its default.
  bool digits = value->size() <= 5 && std::all_of(value->begin(), value->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  int seconds = digits ? std::atoi(value->c_str()) : 0;
  if (seconds >= 1 && seconds <= 86400)
    limit.ms = std::int64_t{seconds} * 1000;
  else
    limit.error =
        fmt::format("KESTRELVANE_IDLE_LIMIT_SECONDS must be a whole number of seconds from 1 to 86400, not \"{}\"", *value);
  return limit;
}

void note_input(std::int64_t age_ms, std::int64_t limit_ms) {
  SessionSlot& slot = SessionSlot::instance();
  auto lock = slot.lock();
  if (!slot.session()) return;
  // The age is held between 0 and the limit, and the inner max keeps the clamp's bounds in order
  // for a negative limit. With the clock at 100000 and a limit of 60000, an age of 90000 counts as
  // input at 40000. The max below stops a late report from moving the last input backwards.
  const std::int64_t at = idle_clock_ms() - std::clamp<std::int64_t>(age_ms, 0, std::max<std::int64_t>(limit_ms, 0));
  last_input_ms = std::max(last_input_ms, at);
}

std::optional<std::int64_t> idle_ms() {
  SessionSlot& slot = SessionSlot::instance();
  auto lock = slot.lock();
  if (!slot.session()) return std::nullopt;
  return idle_clock_ms() - last_input_ms;
}

bool sign_out_if_idle(std::int64_t limit_ms) {
  SessionSlot& slot = SessionSlot::instance();
  std::uint64_t generation = 0;
  {
    // This scope must end before clear_if_unchanged, which locks the same non-recursive mutex
    // itself.
    auto lock = slot.lock();
    if (!slot.session() || idle_clock_ms() - last_input_ms < limit_ms) return false;
    generation = slot.generation();
  }
  // A sign-out or a new sign-in in between stands.
  return slot.clear_if_unchanged(generation, [] {});
}

const std::string& launch_id() {
  // Computed on the first call and then fixed for the life of the process; both branches give 32
  // hex digits.
  static const std::string id = [] {
    unsigned char bytes[16];
    std::string hex;
    if (RAND_bytes(bytes, sizeof bytes) == 1)
      for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    else  // no random source: the start time still tells two processes apart
      hex = fmt::format("{:032x}", std::chrono::system_clock::now().time_since_epoch().count());
    return hex;
  }();
  return id;
}

}  // namespace auth
