/*
 * Sends JSON by POST over libcurl and hands back the status and the body as UTF-8 text. A Client
 * owns one curl share object, and each post_json call makes its own easy handle and attaches it to
 * that share, so connections, DNS results and TLS sessions outlive the single request. Threads
 * meet only in the share, which is guarded by one mutex per kind of data. A transfer that breaks
 * before any status arrives is a SendError, while one that breaks later is still an Answer, with
 * read_error set.
 */
#include "enrichment/web_function.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "net/curl_tls.h"
#include "net/http_status.h"
#include "net/url_text.h"

namespace web_function {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters, because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Writes one to four bytes and does not check the code point, which must be at most 0x10FFFF and
// no surrogate. For example 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length. 0 marks a byte that can't start one, such as a
    // stray continuation byte.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    // Keeps only the payload bits of the lead byte; the loop below shifts in six more from each
    // continuation byte.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto n = static_cast<unsigned char>(in[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (ok) {
      // Right-looking bytes can still be ill-formed: a value that fits a shorter form (C0 80), a
      // surrogate (ED A0 80) or one above U+10FFFF (F4 90 80 80).
      const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
      if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      // Only one byte is skipped, so reading resumes at the very next one. C3 28 gives U+FFFD and
      // "(", and a cut-off E2 82 at the end gives two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// The body as text by the charset of its Content-Type (UTF-8 when none is named).
std::string decode_body(const std::string& bytes, const char* content_type) {
  std::string charset;
  if (content_type) {
    const std::string ct = lower(content_type);
    if (auto at = ct.find("charset="); at != std::string::npos) {
      charset = ct.substr(at + 8);
      // Cuts off later parameters, then the quotes go, so charset="ISO-8859-1"; x=1 yields
      // iso-8859-1.
      charset = charset.substr(0, charset.find_first_of("; "));
      std::erase(charset, '"');
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    // Each byte is taken as the code point of the same number.
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
  }
  return utf8_lossy(bytes);
}

// Write callback of libcurl, called once per chunk, so it appends. Returning any other count than
// the one received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would not end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Plain http passes only for a loopback host. The error names the setting and leaves the URL out.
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

// State that libcurl reaches through a raw pointer given as user data, so it is held by unique_ptr
// and its address must not change while the share exists.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string extra_ca;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // libcurl names the kind of data it is about to touch, and that number is the index of the
    // mutex. The access mode is ignored, so readers exclude each other too.
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions options) : options_(options), shared_(std::make_unique<Shared>()) {
  // libcurl's global setup has to come before the other curl calls.
  net::curl_global_once();
  shared_->extra_ca = net::extra_ca_file();
  shared_->share = curl_share_init();
  // Without a share object the client still works, but each request then opens its own connection.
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
  // The cleanup itself calls the lock functions, so it must run while the mutexes still exist,
  // that is before shared_ is destroyed. No request may be using the share at this point.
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
    // On success libcurl returns the head of the same list, so the old pointer is released before
    // reset; otherwise reset would free the list it has just taken over. On failure the list stays
    // as it was.
    if (curl_slist* next = curl_slist_append(headers.get(), line)) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  if (!headers) return std::unexpected(SendError{"out of memory", false});

  std::string bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx reply comes back as an ordinary answer, and the body is sent to the given URL only.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, body included.
  if (options_.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(1, options_.max_idle_connections)));
  if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  net::verify_tls(h, shared_->extra_ca);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so `body` must live until the transfer is over. The explicit
  // size below lets it hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto message = [&] {
    // The buffer starts out empty and is filled only when libcurl has details; otherwise the
    // general text of the code is used. The URL is then replaced by its redacted form.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return replace_all(std::move(text), url, redact_url(url));
  };
  // A status of 0 means no response line arrived. A timeout at this stage is a SendError with the
  // flag true, and a TLS failure is one with false. A timeout in the middle of a 200 body goes on
  // below and keeps the part received.
  if (rc != CURLE_OK && status == 0) {
    const bool unreachable = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
                             rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    return std::unexpected(SendError{message(), unreachable});
  }
  char* content_type = nullptr;
  // The pointer belongs to the curl handle and is null when the reply has no such header, which
  // decode_body accepts.
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  Answer answer{status, decode_body(bytes, content_type), std::nullopt};
  if (rc != CURLE_OK) answer.read_error = message();
  return answer;
}

}  // namespace web_function
