// One S3-API server per test binary, with the hosted storage settings pointing at it, and
// providers of fresh tenant areas.
#pragma once

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/uuid.h"
#include "storage/providers/kestrelvane.h"
#include "storage/s3/client.h"
#include "support/s3_server.h"

namespace s3_fixture {

inline test_support::S3Server* server() {
  static std::unique_ptr<test_support::S3Server> s = [] {
    auto started = test_support::S3Server::start();
    if (!started) {
      ADD_FAILURE() << started.error().text;
      return std::unique_ptr<test_support::S3Server>();
    }
    (*started)->export_settings();
    return std::move(*started);
  }();
  return s.get();
}

// Puts back, when it goes, what a test of a stalled store changes: the store settings point at
// the shared server again and requests get the deadline they had.
class StoreRestore {
 public:
  StoreRestore() : deadline_(storage::s3::default_deadline()) {}
  ~StoreRestore() {
    if (auto* s = server()) s->export_settings();
    storage::s3::set_default_deadline(deadline_);
  }
  StoreRestore(const StoreRestore&) = delete;
  StoreRestore& operator=(const StoreRestore&) = delete;

 private:
  std::chrono::milliseconds deadline_;
};

inline std::shared_ptr<storage::providers::HostedStorageProvider> provider(const std::string& tenant_id) {
  auto p = storage::providers::HostedStorageProvider::create(tenant_id);
  EXPECT_TRUE(p) << (p ? "" : p.error().user_message());
  return p ? *p : nullptr;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A plain GET of a link: status and body.
inline std::pair<long, std::string> fetch(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return {status, body};
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server(), nullptr) << "no S3 server";
    tenant = core::random_uuid();
    p = provider(tenant);
    ASSERT_NE(p, nullptr);
  }
  std::string tenant;
  std::shared_ptr<storage::providers::HostedStorageProvider> p;
};

}  // namespace s3_fixture
