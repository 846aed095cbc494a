// A real S3-API server for tests: s3rver (tests/support/s3) on a free loopback port with one
// bucket, answering virtual-hosted requests for "{bucket}.s3.localhost" (which libcurl and
// Chromium resolve to loopback), for its fixed test account (it checks the account, not the
// Signature Version 4 value: the signer is checked against published vectors and the SDK).
// Stopped, and its files removed, when destroyed. Not thread-safe: one object per test binary.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace test_support {

class S3Server {
 public:
  static constexpr const char* kBucket = "kv-bucket";
  static constexpr const char* kAccessId = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";

  static kv::Result<std::unique_ptr<S3Server>> start();
  ~S3Server();

  int port() const { return port_; }
  // "http://s3.localhost:{port}".
  std::string endpoint() const;
  // Sets SPACES_ENDPOINT, SPACES_REGION, SPACES_BUCKET_NAME, SPACES_ACCESS_ID, SPACES_SECRET_KEY.
  void export_settings() const;

  // The link the SDK's own presigner makes for these inputs (an independent check of a signer).
  static kv::Result<std::string> sdk_presigned_url(const std::string& endpoint, const std::string& region,
                                                   const std::string& bucket, const std::string& key,
                                                   unsigned long long expires_secs, const std::string& iso_time,
                                                   const std::string& access_id, const std::string& secret);

 private:
  S3Server() = default;
  int port_ = 0;
  int pid_ = 0;
  std::string dir_;
};

}  // namespace test_support
