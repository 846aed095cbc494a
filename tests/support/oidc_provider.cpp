/*
 * Runs the Node provider as a child process, steers it through its /test routes and plays a
 * browser against it; all HTTP goes through request. start makes the certificates, picks the ports
 * and returns the object only once the server is ready, and the later calls rely on the port and
 * CA file it stored. Each admin call has a curl handle of its own, while sign_in keeps one
 * throughout so that cookies carry over. The destructor ends the process before it removes the
 * directory with the certificates and logs.
 */
#include "support/oidc_provider.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "support/process.h"

namespace test_support {
namespace {

// Built from the path this source was compiled under, so the source tree must still be there when
// the tests run.
const std::filesystem::path kProgramDir = std::filesystem::path(__FILE__).parent_path() / "oidc";

// libcurl may call this several times for one response, so it appends. Returning any other count
// than it was given would abort the transfer.
size_t collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

struct Reply {
  long status = 0;
  std::string body, location;
};

// Sends a GET when `body` is null, otherwise a POST. The handle is the caller's and keeps its
// options and cookies between calls. Redirects are not followed: a 3xx comes back as a reply with
// its target in `location`.
kv::Result<Reply> request(CURL* h, const std::string& method, const std::string& url, const std::string* body,
                          const char* content_type) {
  Reply r;
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  struct curl_slist* headers = nullptr;
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so `body` must live until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    headers = curl_slist_append(headers, (std::string("Content-Type: ") + content_type).c_str());
  } else {
    // Also switches a reused handle back from an earlier POST, as sign_in needs after the login
    // form.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // The handle outlives the list, so it must let go of it before the list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Only a failed transfer is an error here; a 404 or 500 is a normal reply, for the caller to
  // judge.
  if (rc != CURLE_OK) return kv::fail(method + " " + url + ": " + (err[0] ? err : curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* loc = nullptr;
  // libcurl gives the target as an absolute address, or null without a redirect. The string
  // belongs to the handle, so it is copied.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
  if (loc) r.location = loc;
  return r;
}

std::string form_escape(const std::string& v) {
  std::string out;
  // unsigned char keeps bytes above 127 from being negative, which isalnum does not allow. "a b@"
  // becomes "a%20b%40".
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

kv::Result<std::unique_ptr<OidcProvider>> OidcProvider::start(OidcOptions options) {
  if (!std::filesystem::exists(kProgramDir / "node_modules"))
    return kv::fail("tests/support/oidc/node_modules is missing: run scripts/setup.sh (npm ci there)");
  // The object owns what is made from here on, so an early return removes the directory through
  // the destructor.
  std::unique_ptr<OidcProvider> p(new OidcProvider());
  p->options_ = std::move(options);
  char tmpl[] = "/tmp/kv-oidc-XXXXXX";
  if (!::mkdtemp(tmpl)) return kv::fail("cannot make a temporary directory");
  p->dir_ = tmpl;
  const std::string& d = p->dir_;
  auto certs = TRY(make_test_certificates(d));
  p->ca_file_ = certs.ca;

  p->callback_port_ = unused_port();
  // Another process can take a free port before node binds it, so a failed start is repeated with
  // a new port and a log of its own, up to three times. The callback port stays the same.
  for (int attempt = 0; attempt < 3; ++attempt) {
    p->port_ = unused_port();
    std::string provider_log = d + "/provider-" + std::to_string(attempt) + ".log";
    p->pid_ = spawn({"node", (kProgramDir / "server.mjs").string()},
                    {"PORT=" + std::to_string(p->port_), "TEST_ROUTES=1", "TLS_CERT=" + certs.cert, "TLS_KEY=" + certs.key,
                     "CLIENT_ID=" + p->options_.client_id, "CLAIMS_NAMESPACE=" + p->options_.claims_namespace,
                     "ACCESS_TOKEN_TTL=" + std::to_string(p->options_.access_token_ttl),
                     "CALLBACK_PORT=" + std::to_string(p->callback_port_)},
                    provider_log);
    if (p->pid_ <= 0) return kv::fail("cannot start node");
    if (wait_until_ready(p->pid_, provider_log, kPeerReadyPolls)) return p;
    p->pid_ = 0;
    if (attempt == 2) return kv::fail("the test provider did not start: " + read_text_file(provider_log));
  }
  return kv::fail("the test provider did not start");
}

OidcProvider::~OidcProvider() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting leaves no zombie and makes sure the server has ended before its files go.
    waitpid(pid_, nullptr, 0);
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

kv::Result<std::string> OidcProvider::admin(const std::string& method, const std::string& path,
                                            const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  // The certificate comes from the test CA, which the system's store does not know.
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_file_.c_str());
  auto r = TRY(request(h.get(), method, issuer() + path, method == "POST" ? &body : nullptr, "application/json"));
  // The test routes must answer exactly 200; any other status, even another 2xx, is a failure.
  if (r.status != 200) return kv::fail(path + " answered " + std::to_string(r.status) + ": " + r.body);
  return r.body;
}

kv::Result<void> OidcProvider::add_account(const std::string& login, const std::string& password,
                                           const std::string& claims_json) {
  std::string body = "{\"login\":\"" + login + "\",\"password\":\"" + password + "\",\"claims\":" + claims_json;
  // The subject is the claims' "sub" when given, else the login.
  std::smatch m;
  // Claims {"sub":"u1"} add "sub":"u1" beside the login; without a match the field is left out.
  if (std::regex_search(claims_json, m, std::regex("\"sub\"\\s*:\\s*\"([^\"]*)\""))) body += ",\"sub\":\"" + m[1].str() + "\"";
  body += "}";
  TRY(admin("POST", "/test/accounts", body));
  return {};
}

kv::Result<std::string> OidcProvider::requests() { return admin("GET", "/test/requests", ""); }

kv::Result<void> OidcProvider::reset() {
  TRY(admin("POST", "/test/reset", "{}"));
  return {};
}

kv::Result<void> OidcProvider::token_fault(const std::string& fault_json) {
  TRY(admin("POST", "/test/token-fault", fault_json));
  return {};
}

kv::Result<void> OidcProvider::release(const std::string& hold_name) {
  TRY(admin("POST", "/test/release", "{\"name\":\"" + hold_name + "\"}"));
  return {};
}

kv::Result<std::string> OidcProvider::sign(const std::string& request_json) {
  auto body = TRY(admin("POST", "/test/sign", request_json));
  std::smatch m;
  // Expects no space after the colon, and takes everything up to the closing quote.
  if (!std::regex_search(body, m, std::regex("\"token\":\"([^\"]*)\""))) return kv::fail("no token in " + body);
  return m[1].str();
}

kv::Result<std::string> OidcProvider::sign_in(const std::string& authorize_url, const std::string& login,
                                              const std::string& password) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_file_.c_str());
  // Setting this option turns on the handle's cookie engine, which carries the provider's session
  // from step to step.
  curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
  std::string url = authorize_url;
  bool posted = false;
  // Each round opens one address and may post the form once; the limit ends a redirect loop.
  for (int step = 0; step < 20; ++step) {
    // The callback address does not start with the issuer, so it is returned without being opened.
    if (url.rfind(issuer(), 0) != 0) return url;
    auto r = TRY(request(h.get(), "GET", url, nullptr, nullptr));
    if (r.status >= 300 && r.status < 400) {
      url = r.location;
      continue;
    }
    std::smatch m;
    // The form is filled in only once: if the page comes back after the post, the call fails below
    // instead of trying again.
    if (r.status == 200 && !posted && std::regex_search(r.body, m, std::regex("action=\"(/interaction/[^\"]+/login)\""))) {
      std::string form = "login=" + form_escape(login) + "&password=" + form_escape(password);
      auto p = TRY(request(h.get(), "POST", issuer() + m[1].str(), &form, "application/x-www-form-urlencoded"));
      posted = true;
      if (p.status >= 300 && p.status < 400) {
        url = p.location;
        continue;
      }
      return kv::fail("login form answered " + std::to_string(p.status) + ": " + p.body);
    }
    return kv::fail("provider answered " + std::to_string(r.status) + " at " + url + ": " + r.body.substr(0, 400));
  }
  return kv::fail("too many redirects");
}

// No redirect is followed, so a 302 is returned as 302; 0 means the transfer itself failed.
int http_get_status(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  auto r = request(h.get(), "GET", url, nullptr, nullptr);
  return r ? static_cast<int>(r->status) : 0;
}

}  // namespace test_support
