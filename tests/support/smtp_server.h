// A real SMTP server for tests: the Node program in tests/support/smtp run on a free loopback
// port, with STARTTLS under a certificate from the per-run test CA (made with openssl, like the
// OpenID provider's), AUTH PLAIN/LOGIN against one configured login, and every accepted message
// kept in a JSON-lines file. Stopped when destroyed. Not thread-safe: one object per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/process.h"  // unused_port

namespace test_support {

struct SmtpOptions {
  bool starttls = true;        // offer STARTTLS (certificate for 127.0.0.1 and localhost)
  bool insecure_auth = false;  // allow AUTH before STARTTLS
  bool refuse_auth = false;    // answer every AUTH with 535
  // Answer every AUTH with this code and these lines instead (several: a multi-line reply); in
  // a line "{password}" stands for the password the client sent, "{base64}" for its base64 and
  // "{plain}" for the base64 of the PLAIN message ("\0user\0password").
  int refuse_code = 0;
  std::vector<std::string> refuse_lines;
  bool no_auth = false;        // offer no AUTH at all and take mail without a login
  std::string user = "mailer@kv.test";
  std::string password = "s3cret-pass";
};

class SmtpServer {
 public:
  static kv::Result<std::unique_ptr<SmtpServer>> start(SmtpOptions options = {});
  ~SmtpServer();

  int port() const { return port_; }
  const SmtpOptions& options() const { return options_; }
  // The test CA's certificate (PEM), for SSL_CERT_FILE.
  static kv::Result<std::string> ca_file();

  // Accepted messages in arrival order: {mail_from, rcpt_to[], user, tls, raw, subject, html,
  // from{name,address}, to{name,address}, content_type, has_reply_to, has_date, message_id,
  // mime_version}, the fields after `raw` as the mail parser decoded them.
  std::vector<nlohmann::json> messages() const;

 private:
  SmtpServer() = default;
  SmtpOptions options_;
  int port_ = 0;
  int pid_ = 0;
  std::string dir_;
};

}  // namespace test_support
