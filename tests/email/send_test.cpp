// email::send_email against the real test SMTP server: each provider's route as the server
// sees it, STARTTLS and plain transports, refused logins, unreachable servers, the checks that
// end a send before any connection, and the message as a mail parser decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "email/message.h"
#include "email/send.h"
#include "support/smtp_server.h"

namespace {

using records::EmailSettings;
using test_support::SmtpServer;

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable is changed.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again and not left as an empty string, which
  // programs can tell apart.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable did not exist, which differs from holding "".
  std::optional<std::string> old_;
};

// Settings that log in to the given test server over STARTTLS. Tests copy or change them one field
// at a time. The reply_to is filled on purpose, so that the first test can show that no Reply-To
// header results from it.
EmailSettings own_smtp(int port, const test_support::SmtpOptions& o) {
  EmailSettings s;
  s.provider = core::EmailProvider::CustomSmtp;
  s.enabled = true;
  s.smtp_host = "127.0.0.1";
  s.smtp_port = port;
  s.smtp_username = o.user;
  s.smtp_password = o.password;
  s.smtp_use_tls = true;
  s.from_email = "office@harbour-law.test";
  s.from_name = "Harbour Law";
  s.reply_to = "replies@harbour-law.test";
  return s;
}

class SendTest : public ::testing::Test {
 protected:
  // The CA path is known only at run time, hence the optional filled in here. It is destroyed with
  // the fixture, so each test leaves SSL_CERT_FILE as it found it, even when the test changes the
  // variable itself.
  void SetUp() override {
    auto ca = SmtpServer::ca_file();
    ASSERT_TRUE(ca) << ca.error().text;
    ca_env_.emplace("SSL_CERT_FILE", *ca);
  }
  // A failed start is recorded and answered with nullptr, since ASSERT cannot be used in a
  // function that returns a value. Callers must check the pointer before they use it. They own the
  // server and keep it alive while they read its messages.
  std::unique_ptr<SmtpServer> start(test_support::SmtpOptions o = {}) {
    auto s = SmtpServer::start(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    return s ? std::move(*s) : nullptr;
  }
  std::optional<ScopedEnv> ca_env_;
};

// Follows one mail through all its layers: the envelope, the login, the decoded headers and the
// raw text.
TEST_F(SendTest, OwnServerWithStartTlsDeliversTheMessage) {
  auto server = start();
  ASSERT_TRUE(server);
  auto s = own_smtp(server->port(), server->options());
  const std::string html = "<!DOCTYPE html><html><body><p>Grüße aus Erie ✅</p></body></html>";
  auto sent = email::send_email(s, "Dana Client <dana@client.test>", "Kestrelvane - Test Email", html);
  ASSERT_TRUE(sent) << sent.error().text();

  auto messages = server->messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["mail_from"], "office@harbour-law.test");
  // The envelope carries the bare address; the display name appears only in the To header, checked
  // below.
  EXPECT_EQ(m["rcpt_to"], nlohmann::json::array({"dana@client.test"}));
  EXPECT_EQ(m["user"], "mailer@kv.test");
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["subject"], "Kestrelvane - Test Email");
  EXPECT_EQ(m["html"], html);
  EXPECT_EQ(m["from"]["name"], "Harbour Law");
  EXPECT_EQ(m["from"]["address"], "office@harbour-law.test");
  EXPECT_EQ(m["to"]["name"], "Dana Client");
  EXPECT_EQ(m["content_type"], "text/html");
  // The settings do hold a reply_to, yet the sender writes no such header.
  EXPECT_EQ(m["has_reply_to"], false);
  EXPECT_EQ(m["has_date"], true);
  EXPECT_EQ(m["mime_version"], "1.0");
  // The part after the '@' is the domain of the from address, not the name of the machine that
  // sends.
  EXPECT_NE(m["message_id"].get<std::string>().find("@harbour-law.test>"), std::string::npos);
  const std::string raw = m["raw"];
  EXPECT_NE(raw.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The HTML is the whole body: one part, with no plain text alternative beside it.
  EXPECT_EQ(raw.find("multipart"), std::string::npos);
}

TEST_F(SendTest, NonAsciiHeadersArriveDecoded) {
  auto server = start();
  ASSERT_TRUE(server);
  auto s = own_smtp(server->port(), server->options());
  // Mixes umlauts with quotes and an ampersand, so both the encoding of the name and the handling
  // of its quotes have to be right.
  s.from_name = "Kanzlei Müller & Söhne \"Erie\"";
  // The last subject is pure ASCII but contains "=?", the opening of an encoded word. A parser
  // must still give back the literal text.
  const std::string subjects[] = {
      "Einladung: Räumungsklage – Akte №42 ⚖️",
      // Long enough to need several encoded words; the cut must not split a character.
      std::string(40, 'x') + " " + std::string(30, 'a') + "ééééééééééééééééééééééééééééééé漢字漢字漢字漢字漢字漢字漢字漢字",
      "plain ascii with \"quotes\" and =?not-a-word?=",
  };
  for (const auto& subject : subjects) {
    auto sent = email::send_email(s, "ünïcode name <u@client.test>", subject, "<p>x</p>");
    ASSERT_TRUE(sent) << sent.error().text();
  }
  auto messages = server->messages();
  ASSERT_EQ(messages.size(), std::size(subjects));
  // The mails are sent one after another, so message i belongs to subject i.
  for (std::size_t i = 0; i < std::size(subjects); ++i) {
    EXPECT_EQ(messages[i]["subject"], subjects[i]);
    EXPECT_EQ(messages[i]["from"]["name"], "Kanzlei Müller & Söhne \"Erie\"");
    EXPECT_EQ(messages[i]["to"]["name"], "ünïcode name");
    const std::string raw = messages[i]["raw"];
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    // The raw headers must be plain ASCII, with all other characters hidden in encoded words. The
    // unsigned parameter matters: as a signed char, a byte such as 0xC3 would be negative and pass
    // the test for less than 0x80.
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](unsigned char c) { return c < 0x80; })) << head;
  }
}

// A line of a header that holds encoded words may not pass 76 characters, its header name
// included (RFC 2047, section 2); the words still decode to the text given.
TEST_F(SendTest, EncodedHeaderLinesKeepTo76Characters) {
  auto server = start();
  ASSERT_TRUE(server);
  auto s = own_smtp(server->port(), server->options());
  // Characters of one to four bytes in turn, so that cuts fall inside each kind.
  auto mixed = [](std::size_t chars) {
    // The four kinds take 1, 2, 3 and 4 bytes in UTF-8, so four characters make 10 bytes: 12
    // characters are 30 bytes and 13 are 31. Character and byte counts drift apart, which exposes
    // a cut made by the wrong one.
    const char* kinds[] = {"a", "\u00e9", "\u6f22", "\U0001F600"};
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) out += kinds[i % 4];
    return out;
  };
  struct Case {
    std::string from_name, to_name, subject;
  };
  std::vector<Case> cases = {
      {"Kanzlei M\u00fcller & S\u00f6hne Rechtsanw\u00e4lte Partnerschaft", "D\u00e4na Client",
       "You've been invited to join Kanzlei M\u00fcller & S\u00f6hne Rechtsanw\u00e4lte on Kestrelvane"},
  };
  // The three headers get different lengths from one n, and their names differ in length as well,
  // so the room on the first line varies. With n = 1 the from name is a bare "a", the recipient's
  // name has 8 characters and the subject 4; 150 needs many folded lines.
  for (std::size_t n : {1, 11, 12, 13, 20, 40, 41, 60, 150})
    cases.push_back({mixed(n), mixed(n + 7), mixed(n + 3)});
  for (const auto& c : cases) {
    s.from_name = c.from_name;
    auto sent = email::send_email(s, c.to_name + " <dana@client.test>", c.subject, "<p>x</p>");
    ASSERT_TRUE(sent) << sent.error().text();
  }
  auto messages = server->messages();
  ASSERT_EQ(messages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].subject);
    EXPECT_EQ(messages[i]["from"]["name"], cases[i].from_name);
    EXPECT_EQ(messages[i]["to"]["name"], cases[i].to_name);
    EXPECT_EQ(messages[i]["subject"], cases[i].subject);
    const std::string raw = messages[i]["raw"];
    // The extra 2 keeps the line break of the last header line, so that the loop below finds an
    // end for that line too.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    // Walks the header block line by line. The length end - at leaves out the CRLF, and a folded
    // continuation counts as a line of its own, including its leading blank. The loop holds every
    // header line to the limit, not only those with encoded words.
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
      EXPECT_LE(end - at, 76u) << head.substr(at, end - at);
  }
}

TEST_F(SendTest, ProviderRoutesAsTheServerSeesThem) {
  // Relays take their host and port from the settings, so they can point at the test server.
  test_support::SmtpOptions mailgun_login;
  // The server accepts only this login, so a delivered mail shows how the route builds it:
  // "postmaster@" plus the api_domain as user, and the api_key as password.
  mailgun_login.user = "postmaster@mg.harbour-law.test";
  mailgun_login.password = "key-mailgun";
  auto mailgun = start(mailgun_login);
  test_support::SmtpOptions sendgrid_login;
  // For this route the user is the fixed word "apikey" and only the password comes from the
  // settings.
  sendgrid_login.user = "apikey";
  sendgrid_login.password = "SG.key";
  auto sendgrid = start(sendgrid_login);
  test_support::SmtpOptions google_plain;
  // With no STARTTLS and a login allowed in the clear, this server suits the one route below that
  // obeys smtp_use_tls = false.
  google_plain.starttls = false;
  google_plain.insecure_auth = true;
  auto plain = start(google_plain);
  // All three must run before their ports are read for the environment below.
  ASSERT_TRUE(mailgun && sendgrid && plain);
  ScopedEnv mg_host("MAILGUN_SMTP_HOST", "127.0.0.1"), mg_port("MAILGUN_SMTP_PORT", std::to_string(mailgun->port()));
  ScopedEnv sg_host("SENDGRID_SMTP_HOST", "localhost"), sg_port("SENDGRID_SMTP_PORT", std::to_string(sendgrid->port()));

  EmailSettings mg;
  mg.provider = core::EmailProvider::Mailgun;
  mg.enabled = true;
  mg.api_key = "key-mailgun";
  mg.api_domain = "mg.harbour-law.test";
  mg.from_email = "office@harbour-law.test";
  // Ignored by the relay routes.
  mg.smtp_host = "192.0.2.1";
  // Together with the host above and TLS off, these values would break the send or show up as tls
  // false if the relay route looked at them.
  mg.smtp_port = 1;
  mg.smtp_use_tls = false;
  ASSERT_TRUE(email::send_email(mg, "a@client.test", "mg", "<p>mg</p>")) << "mailgun";

  // Copies the unusable smtp_* values too, so this relay route is shown to ignore them as well.
  EmailSettings sg = mg;
  sg.provider = core::EmailProvider::Sendgrid;
  sg.api_key = "SG.key";
  sg.api_domain.reset();
  // An empty name is not the same as none. Here the From header holds the bare address in angle
  // brackets, while an unset name, as in the mailgun and google cases, becomes "Kestrelvane".
  sg.from_name = "";
  auto sent = email::send_email(sg, "b@client.test", "sg", "<p>sg</p>");
  ASSERT_TRUE(sent) << sent.error().text();

  // Unlike the two relays, this provider takes host, port, login and TLS mode from the smtp_*
  // fields, just as an own server does.
  EmailSettings google = own_smtp(plain->port(), plain->options());
  google.provider = core::EmailProvider::GoogleSmtp;
  google.smtp_use_tls = false;
  google.from_name.reset();
  sent = email::send_email(google, "c@client.test", "google", "<p>g</p>");
  ASSERT_TRUE(sent) << sent.error().text();

  auto m = mailgun->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["user"], "postmaster@mg.harbour-law.test");
  EXPECT_EQ(m[0]["tls"], true);
  EXPECT_EQ(m[0]["from"]["name"], "Kestrelvane");
  auto g = sendgrid->messages();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["user"], "apikey");
  EXPECT_EQ(g[0]["tls"], true);
  EXPECT_EQ(g[0]["from"]["name"], "");
  EXPECT_NE(g[0]["raw"].get<std::string>().find("From: <office@harbour-law.test>\r\n"), std::string::npos);
  auto p = plain->messages();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["user"], "mailer@kv.test");
  EXPECT_EQ(p[0]["tls"], false);
  EXPECT_EQ(p[0]["from"]["name"], "Kestrelvane");
}

TEST_F(SendTest, TlsModeIsHeldEitherWay) {
  // A server that offers STARTTLS but also takes AUTH in the clear: TLS off stays off.
  test_support::SmtpOptions offering;
  // Needed for the first send: without it the server would refuse a login before STARTTLS and the
  // mail could not arrive in the clear.
  offering.insecure_auth = true;
  auto server = start(offering);
  test_support::SmtpOptions no_tls;
  no_tls.starttls = false;
  no_tls.insecure_auth = true;
  auto bare = start(no_tls);
  ASSERT_TRUE(server && bare);
  auto s = own_smtp(server->port(), server->options());
  s.smtp_use_tls = false;
  ASSERT_TRUE(email::send_email(s, "a@client.test", "x", "<p/>"));
  ASSERT_EQ(server->messages().size(), 1u);
  // The server did offer STARTTLS, so false here means the client did not upgrade by itself.
  EXPECT_EQ(server->messages()[0]["tls"], false);

  // TLS on against a server without STARTTLS fails, and nothing is delivered.
  auto required = own_smtp(bare->port(), bare->options());
  auto r = email::send_email(required, "a@client.test", "x", "<p/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::EmailError::Kind::Smtp);
  EXPECT_TRUE(bare->messages().empty());

  // The certificate must chain to a trusted root: without the test CA the handshake fails.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = email::send_email(own_smtp(server->port(), server->options()), "a@client.test", "x", "<p/>");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text().rfind("SMTP error: ", 0), 0u) << untrusted.error().text();
  // Still the one mail from the first send; nothing was delivered over the connection that was not
  // trusted.
  EXPECT_EQ(server->messages().size(), 1u);
}

TEST_F(SendTest, RefusedLoginAndUnreachableServer) {
  test_support::SmtpOptions refusing;
  refusing.refuse_auth = true;
  auto server = start(refusing);
  ASSERT_TRUE(server);
  auto r = email::send_email(own_smtp(server->port(), server->options()), "a@client.test", "x", "<p/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SMTP error: Login denied") << r.error().text();

  auto good = start();
  ASSERT_TRUE(good);
  auto wrong = own_smtp(good->port(), good->options());
  // The only difference from settings that work, so the same text as above now comes from a real
  // comparison of credentials and not from a server told to refuse.
  wrong.smtp_password = "not-it";
  r = email::send_email(wrong, "a@client.test", "x", "<p/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SMTP error: Login denied");
  EXPECT_TRUE(good->messages().empty());

  // The default options supply a login, so the send gets past the checks for missing fields and
  // reaches the connection attempt.
  auto closed = own_smtp(test_support::unused_port(), {});
  r = email::send_email(closed, "a@client.test", "x", "<p/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::EmailError::Kind::Smtp);
  EXPECT_EQ(r.error().text().rfind("SMTP error: Failed to connect to 127.0.0.1 port ", 0), 0u) << r.error().text();
}

// A login the server refuses for a reason other than the credentials (535) is answered with
// the server's reply, on one line and cut short when long; the password never shows in it.
TEST_F(SendTest, ALoginRefusedForAnotherReasonNamesTheServersReply) {
  const std::string password = "s3cret-pass";
  // Longer than the limit on a quoted reply. The expected text keeps 508 of the 600 letters; with
  // "454 " in front that makes 512 characters before the mark for the cut.
  const std::string long_text(600, 'w');
  // The reply lines may hold {password}, {base64} and {plain}, which the test server fills with
  // forms of the password it was sent. The expected text shows each of them replaced, so hiding
  // the plain spelling alone would not be enough. Lines of one reply are joined by blanks, with
  // the code kept only once.
  struct Case {
    std::string label;
    test_support::SmtpOptions server;
    bool tls;
    std::string text;
  } cases[] = {
      // The server offers STARTTLS and takes no login before it; the client stays in the clear.
      {"STARTTLS first", {}, false, "SMTP error: The server refused the login: 538 Error: Must issue a STARTTLS command first"},
      {"temporary failure", {.refuse_code = 454, .refuse_lines = {"4.7.0 Temporary authentication failure"}}, true,
       "SMTP error: The server refused the login: 454 4.7.0 Temporary authentication failure"},
      {"multi-line reply",
       {.refuse_code = 534, .refuse_lines = {"5.7.9 Application-specific password required.", "5.7.9 Learn more at", "5.7.9 https://help.test/185833"}},
       true,
       "SMTP error: The server refused the login: 534 5.7.9 Application-specific password required. 5.7.9 Learn more at "
       "5.7.9 https://help.test/185833"},
      {"reply that repeats the password",
       {.refuse_code = 454, .refuse_lines = {"4.7.0 no login for {password} ({base64}, {plain}) now"}}, true,
       "SMTP error: The server refused the login: 454 4.7.0 no login for [hidden] ([hidden], [hidden]) now"},
      {"password that is the hiding mark", {.refuse_code = 454, .refuse_lines = {"4.7.0 d{password}d"}, .password = "[hidden]"},
       true, "SMTP error: The server refused the login: 454 4.7.0 d[hidden]d"},
      {"long reply", {.refuse_code = 454, .refuse_lines = {long_text}}, true,
       "SMTP error: The server refused the login: 454 " + long_text.substr(0, 508) + "\u2026 [cut]"},
      // The credentials refused: the text of a wrong password, whatever the server adds.
      {"credentials refused", {.refuse_code = 535, .refuse_lines = {"5.7.8 Username and Password not accepted"}}, true,
       "SMTP error: Login denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases that name no password get the distinctive one, which cannot occur in an error text by
    // chance. The case whose password is the hiding mark itself keeps its own.
    if (c.server.password == test_support::SmtpOptions{}.password) c.server.password = password;
    auto server = start(c.server);
    ASSERT_TRUE(server);
    auto s = own_smtp(server->port(), server->options());
    s.smtp_use_tls = c.tls;
    auto r = email::send_email(s, "a@client.test", "x", "<p/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::EmailError::Kind::Smtp);
    EXPECT_EQ(r.error().text(), c.text);
    std::string unmarked = r.error().text();
    // The marks are taken out before the search, because one case uses "[hidden]" as its password
    // and would otherwise find it in the mark. Each pass removes the mark's 8 characters, so
    // "d[hidden]d" becomes "dd" and the loop ends.
    for (auto at = unmarked.find("[hidden]"); at != std::string::npos; at = unmarked.find("[hidden]")) unmarked.erase(at, 8);
    EXPECT_EQ(unmarked.find(c.server.password), std::string::npos) << unmarked;
    EXPECT_TRUE(server->messages().empty());
  }
}

TEST_F(SendTest, ServerWithoutAuthIsRefusedWhenALoginIsSet) {
  // Over STARTTLS and in the clear, for the own server and a relay route alike.
  for (bool tls : {true, false}) {
    test_support::SmtpOptions o;
    o.no_auth = true;
    // The server's STARTTLS offer follows the client's mode, so the missing AUTH is the only thing
    // that can stop either round.
    o.starttls = tls;
    auto server = start(o);
    ASSERT_TRUE(server);
    auto s = own_smtp(server->port(), o);
    s.smtp_use_tls = tls;
    auto r = email::send_email(s, "a@client.test", "x", "<p/>");
    ASSERT_FALSE(r) << tls;
    EXPECT_EQ(r.error().kind, core::EmailError::Kind::Smtp);
    // Sending without a login would let the mail through on an open server, so the client must
    // stop although the server might have accepted it.
    EXPECT_NE(r.error().text().find("does not offer authentication"), std::string::npos) << r.error().text();
    EXPECT_TRUE(server->messages().empty()) << tls;
  }
  test_support::SmtpOptions o;
  o.no_auth = true;
  auto relay = start(o);
  ASSERT_TRUE(relay);
  // The relay's address comes from the environment; both objects must stay alive until the send is
  // over.
  ScopedEnv host("SENDGRID_SMTP_HOST", "127.0.0.1");
  ScopedEnv port("SENDGRID_SMTP_PORT", std::to_string(relay->port()));
  EmailSettings s;
  s.provider = core::EmailProvider::Sendgrid;
  s.enabled = true;
  s.api_key = "SG.key";
  s.from_email = "office@harbour-law.test";
  auto r = email::send_email(s, "a@client.test", "x", "<p/>");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("does not offer authentication"), std::string::npos) << r.error().text();
  EXPECT_TRUE(relay->messages().empty());
}

TEST(SendChecks, FailuresBeforeAnyConnection) {
  // Port 9 on loopback has no server: any connection attempt would give a different text.
  EmailSettings smtp;
  smtp.provider = core::EmailProvider::CustomSmtp;
  smtp.enabled = true;
  smtp.smtp_host = "127.0.0.1";
  smtp.smtp_port = 9;
  smtp.smtp_username = "u";
  smtp.smtp_password = "p";
  smtp.smtp_use_tls = false;
  smtp.from_email = "office@harbour-law.test";
  // Hands each case its own copy with one change, so the cases do not affect one another and
  // everything not named in a case is valid.
  auto with = [&](auto change) {
    EmailSettings s = smtp;
    change(s);
    return s;
  };
  // Has neither key nor domain. The second mailgun case sets the key to "" and gets as far as the
  // domain error: here only an unset key counts as missing, while test_email_connection already
  // refuses an empty one.
  EmailSettings mailgun;
  mailgun.provider = core::EmailProvider::Mailgun;
  mailgun.enabled = true;
  // Some cases lack two things at once to fix the order of the checks: without host and user the
  // host is named, and without password and sender the password. Addresses come next, then the
  // port's range of 1 to 65535 and the host name. Line breaks are refused in names and addresses,
  // since they could begin a header or SMTP command of their own.
  struct Case {
    const char* name;
    EmailSettings settings;
    std::string to;
    std::string text;
  } cases[] = {
      {"disabled", with([](auto& s) { s.enabled = false; }), "a@b.test", "Email not configured: Email sending is disabled"},
      {"none", with([](auto& s) { s.provider = core::EmailProvider::None; }), "a@b.test",
       "Email not configured: No email provider configured"},
      {"mailgun bare", mailgun, "a@b.test", "Email not configured: Mailgun API key not configured"},
      {"mailgun key only", [&] { auto m = mailgun; m.api_key = ""; return m; }(), "a@b.test",
       "Email not configured: Mailgun domain not configured"},
      {"sendgrid bare", with([](auto& s) { s.provider = core::EmailProvider::Sendgrid; }), "a@b.test",
       "Email not configured: SendGrid API key not configured"},
      {"no host", with([](auto& s) { s.smtp_host.reset(); s.smtp_username.reset(); }), "a@b.test",
       "Email not configured: SMTP host not configured"},
      {"no user", with([](auto& s) { s.smtp_username.reset(); }), "a@b.test",
       "Email not configured: SMTP username not configured"},
      {"password before sender", with([](auto& s) { s.smtp_password.reset(); s.from_email.reset(); }), "a@b.test",
       "Email not configured: SMTP password not configured"},
      {"no sender", with([](auto& s) { s.from_email.reset(); }), "a@b.test",
       "Email not configured: From email not configured"},
      {"bad sender", with([](auto& s) { s.from_email = "office"; }), "a@b.test",
       "Invalid email address: Invalid from address: missing '@' in address"},
      {"sender name with line break", with([](auto& s) { s.from_name = "A\r\nBcc: x@y.test"; }), "a@b.test",
       "Invalid email address: Invalid from address: line breaks are not allowed in an address"},
      {"empty recipient", smtp, "", "Invalid email address: Invalid to address: empty address"},
      {"recipient not an address", smtp, "dana at client", "Invalid email address: Invalid to address: blank or control character in address"},
      {"recipient with line break", smtp, "a@b.test\r\nRCPT TO:<x@y.test>",
       "Invalid email address: Invalid to address: line breaks are not allowed in an address"},
      {"port too large", with([](auto& s) { s.smtp_port = 70000; }), "a@b.test",
       "SMTP error: SMTP relay error: port 70000 is outside 1 to 65535"},
      {"port zero", with([](auto& s) { s.smtp_port = 0; }), "a@b.test",
       "SMTP error: SMTP relay error: port 0 is outside 1 to 65535"},
      {"empty host", with([](auto& s) { s.smtp_host = ""; }), "a@b.test", "SMTP error: SMTP relay error: empty host name"},
      {"host that would change the URL", with([](auto& s) { s.smtp_host = "evil.test/x?"; }), "a@b.test",
       "SMTP error: SMTP relay error: invalid host name \"evil.test/x?\""},
  };
  for (const auto& c : cases) {
    auto r = email::send_email(c.settings, c.to, "subject", "<p/>");
    ASSERT_FALSE(r) << c.name;
    // The exact text also proves that no connection was tried, as that would have given a connect
    // error.
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // Kept outside the table, whose cases share one subject. Settings and recipient are valid here,
  // so the subject alone stops the send, with its own kind of error text.
  auto subject = email::send_email(smtp, "a@b.test", "Hello\r\nBcc: x@y.test", "<p/>");
  ASSERT_FALSE(subject);
  EXPECT_EQ(subject.error().text(), "Message building error: line breaks are not allowed in the subject");
}

TEST(Mailbox, ParsesCommonFormsAndRefusesTheRest) {
  // An empty error marks a text that must parse; otherwise name and address are unused. A quoted
  // name loses its quotes and backslashes, so a comma inside it is no separator, and a bracketed
  // IP address is accepted as a domain.
  struct Case {
    std::string text, name, address, error;
  } cases[] = {
      {"dana@client.test", "", "dana@client.test", ""},
      {"  Dana Client <dana@client.test> ", "Dana Client", "dana@client.test", ""},
      {"\"Client, Dana \\\"D\\\"\" <d.c+tag@mail.client.test>", "Client, Dana \"D\"", "d.c+tag@mail.client.test", ""},
      {"<dana@[127.0.0.1]>", "", "dana@[127.0.0.1]", ""},
      {"dana@", "", "", "missing domain after '@'"},
      {"@client.test", "", "", "missing user before '@'"},
      {"dana@client..test", "", "", "empty label in domain"},
      {"dana@-client.test", "", "", "domain label starts or ends with '-'"},
      {"da,na@client.test", "", "", "invalid character ',' in user part"},
      {".dana@client.test", "", "", "misplaced '.' in user part"},
      {"dänä@client.test", "", "", "non-ASCII characters in an address are not supported"},
      {"Dana <dana@client.test", "", "", "unbalanced '<' in address"},
      {"Dana dana@client.test>", "", "", "unbalanced '>' in address"},
  };
  for (const auto& c : cases) {
    // The errors are bare here; send_email puts "Invalid from address: " or "Invalid to address: "
    // in front of them.
    auto m = email::parse_mailbox(c.text);
    if (c.error.empty()) {
      // Stops at the first failure, because the value must not be read from a result that holds an
      // error.
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->name, c.name) << c.text;
      EXPECT_EQ(m->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error) << c.text;
    }
  }
}

}  // namespace
