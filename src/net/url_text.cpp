/*
 * Shortens URLs for display by plain text search, which also works on text that does not parse,
 * and classifies them with libcurl's own URL parser.
 */
#include "net/url_text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "net/curl_tls.h"

namespace net {

std::string redact_url(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  const auto scheme_end = out.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto path = out.find('/', authority);
  // Searching back from the path's slash finds the last '@' of the authority, so a password
  // containing '@' is removed whole.
  const auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  return out;
}

UrlTransport url_transport(std::string_view url) {
  curl_global_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  const std::string text(url);
  // Without flags the parser refuses a URL that has no scheme.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return UrlTransport::Invalid;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  auto lower = [](std::string& v) { std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); }); };
  lower(s);
  lower(h);
  if (h.empty()) return UrlTransport::Invalid;
  if (s == "https") return UrlTransport::Https;
  if (s != "http") return UrlTransport::Insecure;
  in_addr v4{};
  // A name such as "127.example.com" is not a loopback address; only a literal is.
  bool loopback = h == "localhost" || h == "[::1]" ||
                  (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  return loopback ? UrlTransport::LoopbackHttp : UrlTransport::Insecure;
}

}  // namespace net
