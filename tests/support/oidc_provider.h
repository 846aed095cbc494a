// A real OpenID Connect provider for tests: the Node program in tests/support/oidc run on a
// free loopback port over HTTPS, with a certificate from a test CA made for this run, plus a
// small browser (libcurl with cookies) that signs in on its login page. Its client's redirect
// address is on a callback port of its own, free when it started (give the application
// KESTRELVANE_CALLBACK_PORT=callback_port()). One provider per object; stopped when destroyed.
// Not thread-safe: use one object from one test at a time.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace test_support {

struct OidcOptions {
  std::string client_id = "kv-desktop";
  std::string claims_namespace = "https://kestrelvane.test";
  int access_token_ttl = 120;  // seconds; also the ID token's lifetime
};

class OidcProvider {
 public:
  static kv::Result<std::unique_ptr<OidcProvider>> start(OidcOptions options = {});
  ~OidcProvider();

  const OidcOptions& options() const { return options_; }
  std::string domain() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string issuer() const { return "https://" + domain(); }
  int port() const { return port_; }
  int callback_port() const { return callback_port_; }
  // The one redirect address the provider's client accepts.
  std::string redirect_uri() const { return "http://localhost:" + std::to_string(callback_port_) + "/auth/callback"; }
  // The test CA's certificate (PEM), for SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  // An account for the login page; `claims_json` is a JSON object of its claims ("sub" optional).
  kv::Result<void> add_account(const std::string& login, const std::string& password, const std::string& claims_json);
  // {"authorize": [path?query...], "token": [{"contentType", "body"}...], "logout": [...]}
  kv::Result<std::string> requests();
  kv::Result<void> reset();
  // One-shot answer for the next token request: {"mode": "status"|"body"|"silent"|"tokens", ...};
  // "delay_ms" delays it, "hold": name holds it until release(name) (at most a minute). Without
  // a mode the provider answers as it would have.
  kv::Result<void> token_fault(const std::string& fault_json);
  kv::Result<void> release(const std::string& hold_name);
  // An ID token: {"claims": {...}, "header": {...}, "key": "provider"|"foreign"|"hs256"|"none", "ttl": s}.
  kv::Result<std::string> sign(const std::string& request_json);

  // Plays the browser: opens the authorization address, fills in the login form and follows
  // the provider's redirects up to the first address outside the provider, which it returns.
  kv::Result<std::string> sign_in(const std::string& authorize_url, const std::string& login,
                                  const std::string& password);

 private:
  OidcProvider() = default;
  kv::Result<std::string> admin(const std::string& method, const std::string& path, const std::string& body);

  OidcOptions options_;
  int port_ = 0;
  int callback_port_ = 0;
  int pid_ = 0;
  std::string dir_;
  std::string ca_file_;
};

// Sends a plain GET (the browser's last step, e.g. to the loopback callback); status or 0.
int http_get_status(const std::string& url);

}  // namespace test_support
