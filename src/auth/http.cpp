/*
 * Both public calls go through perform(), which blocks the calling thread for one transfer and
 * gathers the body in a Response. An HTTP error status such as 404 still comes back as a Response,
 * so callers check status themselves; a failure means that no complete answer arrived.
 */
#include "auth/http.h"

#include <memory>

#include "auth/session.h"
#include "net/curl_tls.h"

namespace auth::http {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 15'000;

// libcurl may deliver the body in several pieces, hence the append. Returning a number other than
// size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A null form_body gives a GET, any other a POST. libcurl doesn't copy CURLOPT_POSTFIELDS, so the
// caller's string must live until the transfer ends.
kv::Result<Response> perform(const std::string& url, const std::string* form_body) {
  net::curl_global_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return kv::fail("cannot create an HTTP client");
  CURL* h = curl.get();
  Response out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string extra_ca = net::extra_ca_file();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  net::verify_tls(h, extra_ca);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrelvane-browser");
  if (form_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // errbuf stays empty when libcurl has no detail to add; the general text for the code then
  // stands in.
  if (rc != CURLE_OK) return kv::fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace

std::string encode_form(const Form& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

kv::Result<Response> post_form(const std::string& url, const Form& fields) {
  std::string body = encode_form(fields);
  return perform(url, &body);
}

kv::Result<Response> get(const std::string& url) { return perform(url, nullptr); }

}  // namespace auth::http
