/*
 * Checks endpoint URLs and posts JSON to them. Each post makes its own easy handle and attaches it
 * to the client's share object, through which connections, DNS results and TLS sessions outlive
 * the handle. The outcome turns on whether a status was received: without one a failed transfer is
 * a SendError, with one it is an Answer whose body may be incomplete.
 */
#include "net/web_function.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "net/curl_post.h"
#include "net/curl_tls.h"
#include "net/http_status.h"
#include "net/reply_body.h"
#include "net/url_text.h"

namespace web_function {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` would match at every position, hence the early return.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

kv::Result<void> check_endpoint(std::string_view url, std::string_view setting) {
  switch (net::url_transport(url)) {
    case net::UrlTransport::Invalid: return kv::fail(fmt::format("{} is not a valid URL", setting));
    case net::UrlTransport::Https:
    case net::UrlTransport::LoopbackHttp: return {};
    case net::UrlTransport::Insecure: break;
  }
  return kv::fail(fmt::format("{} must be an https URL", setting));
}

std::string status_text(long status) { return fmt::format("{} {}", status, net::reason_phrase(status)); }

std::string Answer::excerpt() const { return net::error_excerpt(body, net::kMaxErrorTextBytes, cut); }

struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own enum, so a DNS lookup need not wait
  // for the connection pool.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string extra_ca;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // curl pairs this with a later unlock callback, so the mutex stays held after the return and a
    // scope guard would not work.
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions options) : options_(options), shared_(std::make_unique<Shared>()) {
  net::curl_global_once();
  // Read once per client; it lives in Shared because curl keeps a pointer to its characters during
  // each transfer.
  shared_->extra_ca = net::extra_ca_file();
  shared_->share = curl_share_init();
  // Without a share object posts still work, but nothing is reused between them.
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Runs before the members are destroyed, so the mutexes still exist if curl calls the lock
  // callbacks. No post may be running by then.
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

kv::Result<Answer, SendError> Client::post_json(const std::string& url, const std::string& body) const {
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
  Handle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(SendError{"could not create an HTTP client", false});
  CURL* h = curl.get();
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  // No "Expect: 100-continue" round trip and no default Accept line.
  for (const char* line : {"Expect:", "Accept:"}) {
    if (!headers) break;
    // On success append returns the same head, so ownership is released before the reset, which
    // would otherwise free the list. On failure `headers` still owns the old list.
    if (curl_slist* next = curl_slist_append(headers.get(), line)) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  if (!headers) return std::unexpected(SendError{"out of memory", false});

  net::CappedBody bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  net::set_post(h, url, headers.get(), body, bytes, errbuf);
  if (options_.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(1, options_.max_idle_connections)));
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  net::verify_tls(h, shared_->extra_ca);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 until a response status has been received, which is what separates the two kinds of
  // failure below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto message = [&] {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl may quote the URL in its text, so the full URL is swapped for the redacted one.
    return replace_all(std::move(text), url, redact_url(url));
  };
  // A refused connection ends here as unreachable; a time-out halfway through a 200 body has a
  // status and becomes an Answer with `read_error`.
  if (rc != CURLE_OK && status == 0) {
    const bool unreachable = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
                             rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    return std::unexpected(SendError{message(), unreachable});
  }
  char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  Answer answer{status, net::decode_text(bytes.bytes, content_type ? content_type : ""), std::nullopt, false};
  // Tested before `rc`, because reaching the cap also makes curl report a write error. A 404 over
  // the cap is only marked cut; a 200 over it gets `read_error` as well.
  if (bytes.overflowed) {
    // A refusal keeps its head as the excerpt; a success cut short cannot be read.
    answer.cut = true;
    if (status >= 200 && status <= 299) answer.read_error = net::overflow_text(bytes.limit);
  } else if (rc != CURLE_OK) {
    answer.read_error = message();
  }
  return answer;
}

}  // namespace web_function
