// The PostgreSQL server for tests: the one named by KV_TEST_PG_HOST/PORT/USER/PASSWORD (a
// superuser; scripts/test.sh sets them), else a private temporary cluster started on first use
// and removed at process exit. Connections use TLS (sslmode=require) and a password.
// Thread-safe: get() may be called from any thread; each call opens its own connection.
// own_cluster() starts a temporary cluster for one test alone, which it may stop and start.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace test_support {

class PgServer {
 public:
  // The shared server; started on first use. Never throws: check available().
  static PgServer& get();
  // A temporary cluster of the caller's own, whatever KV_TEST_PG_* say, removed when destroyed.
  // `server_env` ("NAME=value" each, e.g. libfaketime's LD_PRELOAD and settings) is added to the
  // environment its server starts with, here and at each start(); the cluster script's tools
  // (initdb, pg_ctl, psql) run with it too. Never throws: check available().
  static std::unique_ptr<PgServer> own_cluster(std::vector<std::string> server_env = {});

  // Only for an own cluster: stops its server (pg_ctl stop -m `mode`, waiting for the end), and
  // starts it again on the same port (waiting until it accepts connections).
  kv::Result<void> stop(std::string_view mode = "fast");
  kv::Result<void> start();

  // False when no server could be reached or started; start_error() says why.
  bool available() const { return error_.empty(); }
  const std::string& start_error() const { return error_; }

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }

  // The superuser URL of a database (sslmode=require).
  std::string url(std::string_view database) const;
  // A fresh empty database named after prefix (letters, digits, '_'); returns its URL.
  // On failure records a test failure and returns unreachable_url().
  std::string create_database(std::string_view prefix);
  // Drops the database (a name, or a URL made by url()/create_database), closing its sessions.
  void drop_database(std::string_view database_or_url);

  // Runs sql (several statements allowed) on a new connection to url.
  static kv::Result<void> exec(std::string_view url, std::string_view sql);
  // The first column of the first row of sql's result ("" for NULL or no rows).
  static kv::Result<std::string> query_value(std::string_view url, std::string_view sql);
  // A PostgreSQL URL for a loopback port that nothing listens on.
  static std::string unreachable_url();

  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  ~PgServer();

 private:
  PgServer(bool own, std::vector<std::string> server_env);
  void start_temporary();

  std::string host_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::string error_;
  std::string temp_home_;  // set when this process started the cluster
  std::vector<std::string> server_env_;
  int owner_pid_ = 0;
};

}  // namespace test_support
