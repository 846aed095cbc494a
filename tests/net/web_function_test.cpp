// The web-function client's endpoint check and its texts.
#include <gtest/gtest.h>

#include "net/web_function.h"

namespace {

// The second argument names the setting and opens the error text. That text leaves out the URL, so
// the code in its query does not reach the message. Loopback hosts may use plain http, with a port
// or path.
TEST(WebEndpoint, HttpsOnlyExceptLoopbackAndRedacted) {
  EXPECT_TRUE(web_function::check_endpoint("https://fn.example.com/enrich", "X").has_value());
  EXPECT_TRUE(web_function::check_endpoint("http://127.0.0.1:9/fn", "X").has_value());
  EXPECT_TRUE(web_function::check_endpoint("http://localhost:9/fn", "X").has_value());
  EXPECT_EQ(web_function::check_endpoint("http://fn.example.com/enrich?code=s3cret", "ENRICHMENT_API_URL").error().text,
            "ENRICHMENT_API_URL must be an https URL");
  EXPECT_EQ(web_function::check_endpoint("ftp://fn.example.com/", "X").error().text, "X must be an https URL");
  EXPECT_EQ(web_function::check_endpoint("not a url", "X").error().text, "X is not a valid URL");
  EXPECT_EQ(web_function::redact_url("https://user:pw@fn.example.com/a/b?code=s3cret#f"), "https://fn.example.com/a/b");
  EXPECT_EQ(web_function::status_text(503), "503 Service Unavailable");
  // A number without a standard reason phrase still gives a text, with a placeholder after it.
  EXPECT_EQ(web_function::status_text(599), "599 <unknown status code>");
}

}  // namespace
