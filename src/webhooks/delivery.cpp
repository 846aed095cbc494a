// One webhook POST over libcurl: a fresh handle per delivery, http and https only (also for
// redirects, which are not followed), TLS verified against the system store plus SSL_CERT_FILE.
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "net/curl_tls.h"
#include "net/http_status.h"
#include "webhooks/dispatch.h"

namespace webhooks {
namespace {

constexpr std::string_view kInvalidScheme = "Invalid URL format. Must start with http:// or https://";

// The answer as far as it is read: a 2xx ends the transfer at its first body bytes, a refusal's
// body is kept up to `cap` bytes.
struct Answer {
  CURL* handle = nullptr;
  std::size_t cap = 0;
  std::string body;
  bool stopped = false;  // the transfer was ended here on purpose
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* answer = static_cast<Answer*>(out);
  long status = 0;
  curl_easy_getinfo(answer->handle, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t bytes = size * n;
  if (status >= 200 && status <= 299) {
    answer->stopped = true;
    return 0;
  }
  const std::size_t room = answer->cap - std::min(answer->cap, answer->body.size());
  answer->body.append(data, std::min(room, bytes));
  if (bytes > room) {
    answer->stopped = true;
    return 0;
  }
  return bytes;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

kv::Result<void> post(const WebhookDispatcher& client, const std::string& url, const std::string& body,
                      const std::optional<std::string>& secret) {
  net::curl_global_once();
  Handle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kv::fail("Request failed: could not create an HTTP client");
  CURL* h = curl.get();

  HeaderList headers(nullptr, curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
      return true;
    }
    return false;
  };
  bool listed = add_header("Content-Type: application/json") && add_header("User-Agent: Kestrelvane-Webhook/1.0");
  if (secret && !secret->empty()) listed = listed && add_header("X-Webhook-Signature: " + sign_webhook_payload(body, *secret));
  // No "Expect: 100-continue" round trip and no default Accept line.
  listed = listed && add_header("Expect:") && add_header("Accept:");
  if (!listed) return kv::fail("Request failed: out of memory");

  Answer answer{h, client.max_error_body, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string extra_ca = net::extra_ca_file();
  const long timeout_ms = static_cast<long>(client.timeout.count());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  net::verify_tls(h, extra_ca);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool ended_here = rc == CURLE_WRITE_ERROR && answer.stopped;
  if (rc != CURLE_OK && !ended_here)
    return kv::fail("Request failed: " + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  if (status >= 200 && status <= 299) return {};
  return kv::fail(fmt::format("HTTP {} {}: {}", status, net::reason_phrase(status), answer.body));
}

}  // namespace

kv::Result<void> send_webhook(const WebhookDispatcher& client, const std::string& url,
                              const std::optional<std::string>& secret, const codec::Json& body) {
  std::string bytes;
  try {
    bytes = codec::dump(body);
  } catch (const std::exception& e) {
    return kv::fail(fmt::format("Failed to serialize payload: {}", e.what()));
  }
  return send_webhook_body(client, url, secret, bytes);
}

kv::Result<void> send_webhook_body(const WebhookDispatcher& client, const std::string& url,
                                   const std::optional<std::string>& secret, const std::string& body) {
  try {
    return post(client, url, body, secret);
  } catch (const std::exception& e) {
    return kv::fail(fmt::format("Request failed: {}", e.what()));
  }
}

kv::Result<void> check_webhook_url(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return kv::fail(std::string(kInvalidScheme));
  net::curl_global_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return kv::fail("Invalid URL: could not be checked");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return kv::fail(fmt::format("Invalid URL: {}", curl_url_strerror(rc)));
  char* host = nullptr;
  const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const bool has_host = rc == CURLUE_OK && host && host[0] != '\0';
  curl_free(host);
  if (!has_host) return kv::fail("Invalid URL: no host");
  return {};
}

}  // namespace webhooks
