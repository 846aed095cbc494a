// The webhook POST over libcurl, and the blocking send of the test delivery.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "net/curl_tls.h"
#include "net/http_status.h"
#include "webhooks/dispatch.h"
#include "webhooks/post.h"

namespace webhooks {
namespace {

constexpr std::string_view kInvalidScheme = "Invalid URL format. Must start with http:// or https://";

}  // namespace

// libcurl's write callback for the answer's body. A return other than `bytes` ends the transfer
// with CURLE_WRITE_ERROR, and `stopped_` lets `outcome` tell that chosen end from a real failure.
std::size_t Post::collect(char* data, std::size_t size, std::size_t n, void* self) {
  auto* post = static_cast<Post*>(self);
  long status = 0;
  curl_easy_getinfo(post->handle_, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t bytes = size * n;
  if (status >= 200 && status <= 299) {
    post->stopped_ = true;
    return 0;
  }
  // The inner min keeps the subtraction from wrapping. With a cap of 65536 and 65000 bytes kept,
  // room is 536: a chunk of 1000 adds 536 and ends the transfer, while one of exactly 536 is taken
  // whole.
  const std::size_t room = post->cap_ - std::min(post->cap_, post->answer_.size());
  post->answer_.append(data, std::min(room, bytes));
  if (bytes > room) {
    post->stopped_ = true;
    return 0;
  }
  return bytes;
}

int Post::opened(void* self, curl_socket_t sock, curlsocktype) {
  static_cast<Post*>(self)->sockets_.push_back(sock);
  return CURL_SOCKOPT_OK;
}

// With this callback set, libcurl leaves the closing to it. The socket is forgotten first, so
// `progress` cannot query a number the system has since given to another file.
int Post::closed(void* self, curl_socket_t sock) {
  auto& sockets = static_cast<Post*>(self)->sockets_;
  std::erase(sockets, sock);
  return ::close(sock);
}

std::size_t Post::heard(char*, std::size_t size, std::size_t n, void* self) {
  auto* post = static_cast<Post*>(self);
  long status = 0;
  curl_easy_getinfo(post->handle_, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200) post->heard_ = true;  // a final answer's head, not an interim 1xx
  return size * n;
}

// Judges a stall at each progress report: a change restarts the clock in `moved_at_`, and a
// nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which `outcome` reads
// together with `stalled_`.
int Post::progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* post = static_cast<Post*>(self);
  const auto now = std::chrono::steady_clock::now();
  // Bytes handed to a socket move again when the receiver's side acknowledges them: a send
  // queue that shrinks is progress too.
  long long unacked = 0;
  for (curl_socket_t sock : post->sockets_) {
    int queued = 0;
    if (::ioctl(sock, SIOCOUTQ, &queued) == 0) unacked += queued;
  }
  const curl_off_t moved = dlnow + ulnow;
  // `moved_` starts at -1, so the first call lands here and sets `moved_at_` before it is compared
  // below.
  if (post->moved_ < 0 || moved != post->moved_ || unacked != post->unacked_) {
    post->moved_ = moved;
    post->unacked_ = unacked;
    post->moved_at_ = now;
    return 0;
  }
  // From the body's end (all of it acknowledged) to the answer's head only the whole bound runs:
  // a proxy may have taken the body at once while the receiver still reads it.
  const bool body_taken = ulnow >= static_cast<curl_off_t>(post->body_->size()) && unacked == 0;
  if (body_taken && !post->heard_) {
    // Renewing the clock gives the answer's body a full `stall_` counted from about when its head
    // came, not from the request body's end.
    post->moved_at_ = now;
    return 0;
  }
  if (now - post->moved_at_ < post->stall_) return 0;
  post->stalled_ = true;
  return 1;
}

// Builds the handle inside a heap-allocated Post, whose address stays the same when the pointer is
// handed on, because libcurl keeps raw pointers to it. An early return frees what exists so far
// through the destructor.
kv::Result<std::unique_ptr<Post>> Post::make(const WebhookDispatcher& client, const std::string& url,
                                             std::shared_ptr<const std::string> body,
                                             const std::optional<std::string>& secret) {
  net::curl_global_once();
  std::unique_ptr<Post> p(new Post());
  p->handle_ = curl_easy_init();
  if (!p->handle_) return kv::fail("Request failed: could not create an HTTP client");
  p->body_ = std::move(body);
  p->url_ = url;
  p->cap_ = client.max_error_body;
  p->stall_ = client.timeout;
  p->extra_ca_ = net::extra_ca_file();
  // On failure curl_slist_append returns null and leaves the old list intact, so `headers_` is
  // replaced only on success and can still be freed.
  auto add_header = [&p](const std::string& line) {
    curl_slist* next = curl_slist_append(p->headers_, line.c_str());
    if (next) p->headers_ = next;
    return next != nullptr;
  };
  bool listed = add_header("Content-Type: application/json") && add_header("User-Agent: Kestrelvane-Webhook/1.0");
  // Signs `body_`, the very bytes sent below; the parameter `body` was moved from above.
  if (secret && !secret->empty())
    listed = listed && add_header("X-Webhook-Signature: " + sign_webhook_payload(*p->body_, *secret));
  // No "Expect: 100-continue" round trip and no default Accept line.
  listed = listed && add_header("Expect:") && add_header("Accept:");
  if (!listed) return kv::fail("Request failed: out of memory");

  CURL* h = p->handle_;
  const long timeout_ms = static_cast<long>(client.timeout.count());
  // The whole exchange: the timeout and the body at the minimum rate, so a receiver that takes a
  // byte now and then still ends.
  const std::size_t rate = std::max<std::size_t>(client.min_rate, 1), size = p->body_->size();
  const long whole_ms = timeout_ms + static_cast<long>(size / rate * 1000 + size % rate * 1000 / rate);
  curl_easy_setopt(h, CURLOPT_URL, p->url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A connection of its own, closed after it: libcurl sends a request again only after a reused
  // connection ended with no reply, so this one leaves once.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, whole_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Progress reports are off by default; without this line `progress` would not run and a stall
  // would last until the whole bound.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Post::progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, p.get());
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Post::opened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, p.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Post::closed);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, p.get());
  net::verify_tls(h, p->extra_ca_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, p->errbuf_);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, p->headers_);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so `body_` must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, p->body_->data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p->body_->size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Post::collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, p.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Post::heard);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, p.get());
  // Lets code that drives a multi handle get the Post back from a finished handle through
  // CURLINFO_PRIVATE.
  curl_easy_setopt(h, CURLOPT_PRIVATE, p.get());
  return p;
}

// The handle goes first: its cleanup may still call `closed`, which uses `sockets_`, and it refers
// to the header list until then.
Post::~Post() {
  if (handle_) curl_easy_cleanup(handle_);
  if (headers_) curl_slist_free_all(headers_);
}

kv::Result<void> Post::outcome(CURLcode rc) const {
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  // Tested first, since libcurl's own text would only say that a callback aborted.
  if (rc == CURLE_ABORTED_BY_CALLBACK && stalled_)
    return kv::fail(fmt::format("Request failed: Operation timed out: no byte moved for {} milliseconds",
                                stall_.count()));
  // An end chosen by `collect` is no failure in itself, so the status decides: a 200 stopped at
  // its first body bytes succeeds, a 500 cut at the cap is an error, and so is a 302, as redirects
  // are not followed.
  const bool ended_here = rc == CURLE_WRITE_ERROR && stopped_;
  if (rc != CURLE_OK && !ended_here)
    return kv::fail("Request failed: " + (errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc))));
  if (status >= 200 && status <= 299) return {};
  return kv::fail(fmt::format("HTTP {} {}: {}", status, net::reason_phrase(status), answer_));
}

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

// Blocks the calling thread until the transfer ends. `body` is copied because Post shares
// ownership of its bytes.
kv::Result<void> send_webhook_body(const WebhookDispatcher& client, const std::string& url,
                                   const std::optional<std::string>& secret, const std::string& body) {
  try {
    auto post = TRY(Post::make(client, url, std::make_shared<const std::string>(body), secret));
    return post->outcome(curl_easy_perform(post->handle()));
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
  // Evaluated before the free below, since it reads text that libcurl allocated.
  const bool has_host = rc == CURLUE_OK && host && host[0] != '\0';
  curl_free(host);
  if (!has_host) return kv::fail("Invalid URL: no host");
  return {};
}

}  // namespace webhooks
