/*
 * Checks how a URL is classed by the transport it would use, and how it is shortened for display.
 * The two functions are tested apart and share no state.
 */
#include "net/url_text.h"

#include <gtest/gtest.h>

namespace {

using net::UrlTransport;

TEST(UrlTransport, OnlyHttpsOrLiteralLoopbackHostsPass) {
  struct Case {
    const char* url;
    UrlTransport want;
  } cases[] = {
      {"https://api.example.com/v1", UrlTransport::Https},
      {"HTTPS://API.example.com", UrlTransport::Https},
      {"http://127.0.0.1:9000/x", UrlTransport::LoopbackHttp},
      {"http://127.45.0.9/x", UrlTransport::LoopbackHttp},
      {"http://localhost:8080", UrlTransport::LoopbackHttp},
      {"http://[::1]:81/", UrlTransport::LoopbackHttp},
      {"http://127.example.com/", UrlTransport::Insecure},
      {"http://128.0.0.1/", UrlTransport::Insecure},
      {"http://localhost.example.com/", UrlTransport::Insecure},
      {"ftp://127.0.0.1/", UrlTransport::Insecure},
      {"not a url", UrlTransport::Invalid},
      {"", UrlTransport::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(net::url_transport(c.url), c.want) << c.url;
}

// An @ in the path is no user info, so a@b stays.
TEST(RedactUrl, DropsUserInfoQueryAndFragmentOnly) {
  EXPECT_EQ(net::redact_url("https://user:pw@fn.example.com/a/b?code=s3cret#f"), "https://fn.example.com/a/b");
  EXPECT_EQ(net::redact_url("https://host.example.com/a@b/c"), "https://host.example.com/a@b/c");
}

}  // namespace
