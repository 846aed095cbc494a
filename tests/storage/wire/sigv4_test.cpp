// The request signer against the published Signature Version 4 examples and, for presigned
// links, against the SDK's own presigner run on the same inputs.
#include <gtest/gtest.h>

#include <chrono>

#include "storage/s3/client.h"
#include "storage/s3/sigv4.h"
#include "support/s3_server.h"

namespace {

using namespace storage::s3;
using namespace std::chrono;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.rfind("Signature=") + 10);
}

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, PublishedTestSuiteVectors) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const Scope scope{"us-east-1", "service"};
  const auto t = at(2015, 8, 30, 12, 36, 0);
  struct Case {
    const char* name;
    Pairs query;
    const char* signature;
  } cases[] = {
      {"get-vanilla", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const auto& c : cases) {
    SignRequest r{"GET", "/", c.query, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", amz_date(t)}}, kEmptyHash};
    const auto auth = authorization(r, creds, scope, t);
    EXPECT_EQ(signature_of(auth), c.signature) << c.name << "\n" << canonical_request(r);
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                 "SignedHeaders=host;x-amz-date, Signature="))
        << auth;
  }
}

TEST(SigV4, S3GetObjectExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const Scope scope{"us-east-1", "s3"};
  const auto t = at(2013, 5, 24, 0, 0, 0);
  // Signed headers.
  SignRequest get{"GET",
                  "/test.txt",
                  {},
                  {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", kEmptyHash},
                   {"x-amz-date", "20130524T000000Z"}},
                  kEmptyHash};
  EXPECT_EQ(signature_of(authorization(get, creds, scope, t)),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  // Query-string authentication, valid one day.
  SignRequest link{"GET",
                   "/test.txt",
                   {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                    {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                    {"X-Amz-Date", "20130524T000000Z"},
                    {"X-Amz-Expires", "86400"},
                    {"X-Amz-SignedHeaders", "host"}},
                   {{"Host", "examplebucket.s3.amazonaws.com"}},
                   std::string(kUnsignedPayload)};
  EXPECT_EQ(signature_of(authorization(link, creds, scope, t)),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, KeysAreEncodedTheS3Way) {
  EXPECT_EQ(uri_encode("tenants/t1/a b+c%d~e_f.g-h/ü?", true), "tenants/t1/a%20b%2Bc%25d~e_f.g-h/%C3%BC%3F");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
}

TEST(SigV4, PresignedLinksMatchTheSdkPresigner) {
  struct Case {
    std::string endpoint, key;
    unsigned long long expires;
  } cases[] = {
      {"https://s3.kv.test", "tenants/t1/exports/a.csv", 3600},
      {"https://nyc3.storage.kv.test", "tenants/t1/exports/a b%2F+ü.csv", 604800},
      {"http://s3.localhost:9000", "tenants/t1/users/u1/x~y (1).pdf", 1},
  };
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  for (const auto& c : cases) {
    auto sdk = test_support::S3Server::sdk_presigned_url(c.endpoint, "nyc3", "kv-bucket", c.key, c.expires,
                                                         "2025-03-14T09:30:05Z", "AKIDEXAMPLE", secret);
    ASSERT_TRUE(sdk) << sdk.error().text;
    auto client = Client::create({c.endpoint, "nyc3", {"AKIDEXAMPLE", secret}, "kv-bucket"});
    ASSERT_TRUE(client);
    const auto ours = (*client)->presign_get(c.key, c.expires, at(2025, 3, 14, 9, 30, 5));
    EXPECT_EQ(ours, *sdk) << c.key;
    EXPECT_EQ(ours.find(secret), std::string::npos);
  }
}

}  // namespace
