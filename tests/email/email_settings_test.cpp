// The e-mail settings commands through the dispatcher on a real application database and a
// real SMTP server: secrets at rest, the administrator door, tenant scoping, the row reader,
// and test_email_connection's checks, sends and error texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/app_state.h"
#include "commands/email_settings.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/crypto.h"
#include "db/app_db/settings.h"
#include "db/app_db/users_fixture.h"
#include "shell/dispatcher.h"
#include "support/session.h"
#include "support/smtp_server.h"

namespace {

using namespace users_fixture;
using nlohmann::json;

// The base is taken by value, so the settings shared by a table of cases stay unchanged. A key
// present in both takes the value from the second argument: relay with a provider of "sendgrid" no
// longer says "mailgun", while its other keys stay.
json with(json j, const json& extra) {
  j.update(extra);
  return j;
}

// The mapping from login subject to users row has to exist before the session starts, since the
// session carries only the subject. Signing in again while signed in moves the session to the new
// user, which the two-tenant tests rely on.
void sign_in_as(const std::string& user_id) {
  std::string sub = "auth0|" + user_id;
  add_mapping(sub, "user", user_id);
  test_support::sign_in(sub);
}

using test_support::sign_out;

// A column name cannot be a bound parameter, so it is spliced into the SQL text; pass literals
// only. A tenant without a settings row reads as "", which lets a test show that nothing was
// stored.
std::string column(const std::string& tenant, const std::string& name) {
  return value("SELECT " + name + " FROM tenant_settings WHERE tenant_id = $1", db::pg::Params().add(tenant));
}

// Runs the commands as the application does: an AppState with database and keystore goes into the
// shell app, the commands are registered on the dispatcher, and the tests talk to them through
// JSON text. The checks on columns go to the database directly, so a test can compare what is
// stored with what a command answers.
class EmailSettingsTest : public RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    // A static local, so the master key is set once per process and later tests check the same
    // result again. The bytes are a fixed pattern, 3, 10, 17 and so on up to 31 * 7 + 3 = 220,
    // which still fits a byte.
    static const bool keyed = [] {
      crypto::reset_master_key_for_tests();
      std::array<std::uint8_t, 32> key{};
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
      return crypto::init_master_key_from(crypto::base64_encode(key)).has_value();
    }();
    ASSERT_TRUE(keyed);
    // A random name per test keeps one test's keystore from being opened by another or by a
    // parallel run.
    dir_ = std::filesystem::temp_directory_path() / ("kv-email-" + core::random_uuid());
    std::filesystem::create_directories(dir_);
    auto state = std::make_shared<AppState>();
    state->app_db = shared_db().app;
    state->keystore = keystore::Keystore::open(dir_.string());
    app.manage(state);
    commands::register_email_settings_commands(d);
    // The test server's certificate is signed by this CA, so the mail client must find it through
    // SSL_CERT_FILE before a send over STARTTLS can succeed.
    auto ca = test_support::SmtpServer::ca_file();
    ASSERT_TRUE(ca) << ca.error().text;
    ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
  }
  void TearDown() override {
    sign_out();
    ::unsetenv("SSL_CERT_FILE");
    // The overload with an error code does not throw, so a directory that cannot be removed leaves
    // the test's result as it was.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A fresh tenant with a signed-in user of this role; returns the tenant id.
  std::string signed_in_tenant(const std::string& role = "admin") {
    // Each call makes a new tenant and moves the session to its user. Tests with two tenants
    // therefore finish their work as the first before they call this again.
    auto tenant = add_tenant();
    sign_in_as(add_user({.tenant_id = tenant, .role = role}));
    return tenant;
  }
  // A value-returning function cannot use ASSERT, so a refused command is recorded as a failure
  // and answered with a null json. The error body is never handed to the caller as if it were a
  // result.
  json ok(const std::string& command, const std::string& args) {
    auto r = d.call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.body;
    return r.ok ? json::parse(r.body) : json();
  }
  // Error bodies are JSON. A plain string is returned without its quotes, so tests can compare it
  // with the bare text; anything else comes back as raw JSON.
  std::string error(const std::string& command, const std::string& args) {
    auto r = d.call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args;
    auto text = json::parse(r.body);
    return text.is_string() ? text.get<std::string>() : r.body;
  }

  std::filesystem::path dir_;
  shell::App app{4};
  // Built from app, so it must stay declared after it: members are constructed in order of
  // declaration and destroyed in reverse.
  shell::Dispatcher d{app};
};

// A complete configuration that logs in to the given test server. Tests change a single key of it,
// so a failure can be put down to that key.
json smtp_settings(int port, const test_support::SmtpOptions& o) {
  return {{"provider", "custom_smtp"},     {"enabled", true},          {"smtp_host", "127.0.0.1"},
          {"smtp_port", port},             {"smtp_username", o.user},  {"smtp_password", o.password},
          {"smtp_use_tls", true},          {"from_email", "office@harbour-law.test"},
          {"from_name", "Harbour Law"}};
}

// Leaving the recipient out and passing "" are different requests: without the key the test mail
// goes to the from address, while an empty string is sent along and refused as an empty address.
std::string args(const json& settings, std::optional<std::string> recipient = std::nullopt) {
  json a = {{"settings", settings}};
  if (recipient) a["testRecipient"] = *recipient;
  return a.dump();
}

// The first answer is compared as whole text, which fixes the order of the keys and the defaults
// of a tenant that has no row yet: provider none, TLS on, everything unset as null rather than
// left out.
TEST_F(EmailSettingsTest, SavedEncryptedAndReadBackInPlain) {
  auto tenant = signed_in_tenant();
  EXPECT_EQ(d.call("get_email_settings", "{}").body,
            R"({"provider":"none","enabled":false,"smtp_host":null,"smtp_port":null,"smtp_username":null,)"
            R"("smtp_password":null,"smtp_use_tls":true,"api_key":null,"api_domain":null,"from_email":null,)"
            R"("from_name":null,"reply_to":null,"updated_at":null})");

  // Holds two keys a client has no say in: updated_at is replaced by the time of the save, and the
  // unknown id is dropped without an error. The empty api_domain is kept as "", unlike an empty
  // secret, which is cleared.
  json s = {{"provider", "google_smtp"},  {"enabled", true},       {"smtp_host", "smtp.gmail.test"},
            {"smtp_port", 465},           {"smtp_username", "ops"}, {"smtp_password", "app pässword"},
            {"smtp_use_tls", false},      {"api_key", "key-123"},  {"api_domain", ""},
            {"from_email", "o@h.test"},   {"from_name", "Ops"},    {"reply_to", "r@h.test"},
            {"updated_at", "1999-01-01T00:00:00+00:00"},           {"id", "ignored"}};
  EXPECT_EQ(d.call("save_email_settings", json{{"settings", s}}.dump()).body, "null");

  // Read from the table and not through the command, because get_email_settings decrypts and would
  // look the same if the secrets were stored in plain.
  for (const char* col : {"email_smtp_password", "email_api_key"}) {
    auto stored = column(tenant, col);
    EXPECT_TRUE(stored.starts_with("enc2:")) << col << ": " << stored;
    EXPECT_EQ(stored.find("pässword"), std::string::npos);
  }
  auto back = ok("get_email_settings", "{}");
  EXPECT_EQ(back["smtp_password"], "app pässword");
  EXPECT_EQ(back["api_key"], "key-123");
  EXPECT_EQ(back["api_domain"], "");
  EXPECT_EQ(back["smtp_use_tls"], false);
  EXPECT_EQ(back["reply_to"], "r@h.test");
  // One save stamps both columns with the same time, and the command answers that time instead of
  // the 1999 value sent in.
  EXPECT_EQ(back["updated_at"], column(tenant, "email_updated_at"));
  EXPECT_EQ(back["updated_at"], column(tenant, "updated_at"));
  EXPECT_NE(back["updated_at"], "1999-01-01T00:00:00+00:00");
  // The same 13 keys as in the default answer, so the unknown id is not echoed either.
  EXPECT_EQ(back.size(), 13u);

  // Every save replaces the whole configuration; a missing or empty secret is cleared.
  for (json cleared : {json(nullptr), json("")}) {
    // Each round starts from the full settings again. The first round clears secrets that are
    // really stored; the second shows that "" is written as NULL too.
    json again = s;
    again["smtp_password"] = cleared;
    again.erase("api_key");
    again.erase("from_name");
    ok("save_email_settings", json{{"settings", again}}.dump());
    // Asks for IS NULL in the query itself: a column holding an empty string would make the count
    // 0.
    EXPECT_EQ(value("SELECT count(*) FROM tenant_settings WHERE tenant_id = $1 AND email_smtp_password IS NULL "
                    "AND email_api_key IS NULL AND email_from_name IS NULL",
                    db::pg::Params().add(tenant)),
              "1");
  }
}

// A client may send back the ciphertext it holds, so a save has to tell a stored value from typed
// text that only looks like one. Equality with the tenant's own column decides; any other text is
// encrypted as typed, whatever its prefix, and reads back exactly as it was sent.
TEST_F(EmailSettingsTest, EncryptedLookingSecretsAreKeptOnlyWhenTheyAreTheStoredOnes) {
  auto other = signed_in_tenant();
  json s = {{"provider", "custom_smtp"}, {"enabled", true}, {"smtp_use_tls", true}, {"smtp_password", "other-secret"}};
  ok("save_email_settings", json{{"settings", s}}.dump());
  // Genuine ciphertext, not garbage. If a save accepted it by its form, this tenant could read
  // "other-secret" through get_email_settings.
  const std::string foreign = column(other, "email_smtp_password");

  auto tenant = signed_in_tenant();
  s["smtp_password"] = "mine";
  ok("save_email_settings", json{{"settings", s}}.dump());
  const std::string mine = column(tenant, "email_smtp_password");

  struct Case {
    const char* name;
    std::string sent;
    bool kept;           // the column keeps the sent text as it is
    std::string reads;   // what get_email_settings answers afterwards
  } cases[] = {
      {"own stored value sent back", mine, true, "mine"},
      {"another tenant's ciphertext", foreign, false, foreign},
      {"ciphertext-looking garbage", "enc2:AAAA", false, "enc2:AAAA"},
      {"old form garbage", "enc:not-base64", false, "enc:not-base64"},
  };
  for (const auto& c : cases) {
    ok("save_email_settings", json{{"settings", with(s, {{"smtp_password", c.sent}})}}.dump());
    auto stored = column(tenant, "email_smtp_password");
    // Checks both directions: the tenant's own value must be stored untouched, and the other three
    // must not. "enc2:AAAA", for instance, is stored as a longer wrapped value and a read takes
    // off just that one layer, giving "enc2:AAAA" again.
    EXPECT_EQ(stored == c.sent, c.kept) << c.name;
    EXPECT_TRUE(stored.starts_with("enc")) << c.name;
    EXPECT_EQ(ok("get_email_settings", "{}")["smtp_password"], c.reads) << c.name;
    // Put the tenant's own value back for the next case.
    exec("UPDATE tenant_settings SET email_smtp_password = $1 WHERE tenant_id = $2",
         db::pg::Params().add(mine).add(tenant));
  }
}

TEST_F(EmailSettingsTest, UndecryptableSecretIsAnsweredAsNullWithOneLine) {
  auto tenant = signed_in_tenant();
  // Written straight to the table, because a save would encrypt both secrets. One looks encrypted
  // but cannot be opened; the other has no prefix and stands for a value stored in plain.
  exec("INSERT INTO tenant_settings (tenant_id, email_provider, email_smtp_password, email_api_key, email_from_email) "
       "VALUES ($1, 'mailgun', 'enc2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', 'plain-old-key', 'o@h.test')",
       db::pg::Params().add(tenant));
  // The capture must surround only the command, since the checks below count every line written to
  // stderr in between.
  testing::internal::CaptureStderr();
  auto back = ok("get_email_settings", "{}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(back["smtp_password"].is_null());
  // Text without an encryption prefix is answered as it is, and one unreadable secret does not
  // take the rest of the settings with it.
  EXPECT_EQ(back["api_key"], "plain-old-key");
  EXPECT_EQ(back["provider"], "mailgun");
  EXPECT_EQ(back["from_email"], "o@h.test");
  EXPECT_EQ(err.rfind("[email_settings] Could not decrypt smtp_password: Decryption failed: ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(". Returning None.\n")) << err;
  // Exactly one newline, so the plain api_key caused no log line of its own.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Calls the row reader directly, with no session or dispatcher. It is more lenient than the save
// command: 'Mailgun' is read here but refused as an argument there.
TEST(EmailSettingsRows, StoredTextsReadLeniently) {
  ASSERT_NE(shared_db().app.pool, nullptr);
  struct Case {
    // These three are pasted into the INSERT as SQL, so texts carry their own quotes and NULL can
    // be written. The rows show the fallbacks: an unknown provider such as 'smtp' becomes None, a
    // NULL TLS flag reads as true and a NULL enabled flag as false.
    const char* provider;  // SQL literal
    const char* use_tls;
    const char* enabled;
    core::EmailProvider expected;
    bool tls, on;
  } cases[] = {
      {"'Mailgun'", "NULL", "NULL", core::EmailProvider::Mailgun, true, false},
      {"'googlesmtp'", "false", "true", core::EmailProvider::GoogleSmtp, false, true},
      {"'CUSTOMSMTP'", "true", "false", core::EmailProvider::CustomSmtp, true, false},
      {"'smtp'", "NULL", "true", core::EmailProvider::None, true, true},
      {"''", "NULL", "NULL", core::EmailProvider::None, true, false},
      {"NULL", "NULL", "NULL", core::EmailProvider::None, true, false},
  };
  for (const auto& c : cases) {
    auto tenant = add_tenant();
    exec(fmt::format("INSERT INTO tenant_settings (tenant_id, email_provider, email_smtp_use_tls, email_enabled, "
                     "email_smtp_password) VALUES ($1, {}, {}, {}, 'enc2:kept')",
                     c.provider, c.use_tls, c.enabled),
         db::pg::Params().add(tenant));
    auto s = db::app_db::settings::get_email_settings(pool(), tenant);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->provider, c.expected) << c.provider;
    EXPECT_EQ(s->smtp_use_tls, c.tls) << c.provider;
    EXPECT_EQ(s->enabled, c.on) << c.provider;
    // The reader hands secrets over still encrypted; opening them is left to the command above it.
    EXPECT_EQ(s->smtp_password, "enc2:kept");
    EXPECT_FALSE(s->smtp_host || s->smtp_port || s->updated_at);
  }
}

TEST_F(EmailSettingsTest, OnlyAdministratorsOfTheirOwnTenant) {
  // Valid settings, so the missing session is the only reason left for a refusal.
  const std::string any_settings = R"({"settings":{"provider":"none","enabled":false,"smtp_use_tls":true}})";
  sign_out();
  for (const char* command : {"get_email_settings", "save_email_settings", "test_email_connection"})
    EXPECT_EQ(error(command, any_settings), "Not authenticated") << command;

  // "Owner" is refused here while "ADMIN" is accepted further down: case does not matter for the
  // administrator role, but no other role tried here opens the door.
  for (const char* role : {"viewer", "member", "Owner"}) {
    signed_in_tenant(role);
    // Refused before the arguments are looked at.
    EXPECT_EQ(error("get_email_settings", "{}"), "Only administrators can view email settings") << role;
    EXPECT_EQ(error("save_email_settings", "{}"), "Only administrators can change email settings") << role;
    EXPECT_EQ(error("test_email_connection", "{}"), "Only administrators can test email settings") << role;
  }

  // A membership role counts, not the role on the users row.
  auto tenant = add_tenant();
  auto user = add_user({.tenant_id = tenant, .role = "admin"});
  // The users row says admin and the membership says viewer; the refusal below shows which one
  // wins.
  add_member(user, tenant, "viewer");
  sign_in_as(user);
  EXPECT_EQ(error("get_email_settings", "{}"), "Only administrators can view email settings");

  auto a = signed_in_tenant("ADMIN");
  ok("save_email_settings", R"({"settings":{"provider":"sendgrid","enabled":true,"smtp_use_tls":true,"api_key":"SG.a"}})");
  // The session now belongs to the second tenant, so the answers must show the defaults, and its
  // save must leave the first tenant's row at sendgrid.
  auto b = signed_in_tenant();
  auto seen = ok("get_email_settings", "{}");
  EXPECT_EQ(seen["provider"], "none");
  EXPECT_TRUE(seen["api_key"].is_null());
  ok("save_email_settings", R"({"settings":{"provider":"mailgun","enabled":false,"smtp_use_tls":true,"api_key":"MG.b"}})");
  EXPECT_EQ(value("SELECT email_provider FROM tenant_settings WHERE tenant_id = $1", db::pg::Params().add(a)),
            "sendgrid");
  EXPECT_EQ(ok("get_email_settings", "{}")["api_key"], "MG.b");
}

// Signed in as an administrator, as the role is checked before the arguments. The texts are
// compared in full because callers see them; 587.0 is refused although it is a whole number, and
// an optional argument of the wrong type is an error, not treated as absent.
TEST_F(EmailSettingsTest, ArgumentErrors) {
  signed_in_tenant();
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  } cases[] = {
      {"save_email_settings", "{}",
       "invalid args `settings` for command `save_email_settings`: command save_email_settings missing required key settings"},
      {"save_email_settings", R"({"settings":{"provider":"Mailgun","enabled":true,"smtp_use_tls":true}})",
       "invalid args `settings` for command `save_email_settings`: unknown variant `Mailgun`, expected one of `none`, "
       "`mailgun`, `sendgrid`, `google_smtp`, `custom_smtp`"},
      {"save_email_settings", R"({"settings":{"provider":"none","enabled":true}})",
       "invalid args `settings` for command `save_email_settings`: missing field `smtp_use_tls`"},
      {"test_email_connection", R"({"settings":{"provider":"none","enabled":true,"smtp_use_tls":true,"smtp_port":587.0}})",
       "invalid args `settings` for command `test_email_connection`: invalid type: floating point `587.0`, expected i32"},
      {"test_email_connection", R"({"settings":{"provider":"none","enabled":true,"smtp_use_tls":true},"testRecipient":5})",
       "invalid args `testRecipient` for command `test_email_connection`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.text) << c.args;
}

// Each case satisfies the checks that come before the one it names, so the table fixes their order
// as well as their texts. An empty string counts as missing: relay with api_key "" still asks for
// the key even though its domain is set. Sendgrid needs no domain, so with a key it goes straight
// on to the from address.
TEST_F(EmailSettingsTest, TestConnectionChecksFieldsInOrder) {
  signed_in_tenant();
  json smtp = {{"provider", "google_smtp"}, {"enabled", true}, {"smtp_use_tls", true}};
  json relay = {{"provider", "mailgun"}, {"enabled", true}, {"smtp_use_tls", true}};
  struct Case {
    json settings;
    const char* text;
  } cases[] = {
      {with(smtp, {{"provider", "none"}}), "No email provider configured"},
      {relay, "API key is required"},
      {with(relay, {{"api_key", ""}, {"api_domain", "mg.test"}}), "API key is required"},
      {with(relay, {{"api_key", "k"}, {"api_domain", ""}}), "Domain is required for Mailgun"},
      {with(relay, {{"provider", "sendgrid"}, {"api_key", "k"}}), "From email is required"},
      {with(smtp, {{"smtp_host", ""}, {"smtp_username", "u"}}), "SMTP host is required"},
      {with(smtp, {{"smtp_host", "h"}}), "SMTP username is required"},
      {with(smtp, {{"smtp_host", "h"}, {"smtp_username", "u"}, {"smtp_password", ""}}),
       "SMTP password/app password is required"},
      {with(smtp, {{"smtp_host", "h"}, {"smtp_username", "u"}, {"smtp_password", "p"}, {"from_email", ""}}),
       "From email is required"},
      // Switched off passes the checks and is refused by the sender.
      {with(smtp, {{"enabled", false}, {"smtp_host", "h"}, {"smtp_username", "u"}, {"smtp_password", "p"},
                   {"from_email", "o@h.test"}}),
       "Email not configured: Email sending is disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("test_email_connection", args(c.settings)), c.text) << c.settings.dump();
}

TEST_F(EmailSettingsTest, TestConnectionSendsTheTestMail) {
  auto tenant = signed_in_tenant();
  auto server = test_support::SmtpServer::start();
  ASSERT_TRUE(server) << server.error().text;
  auto settings = smtp_settings((*server)->port(), (*server)->options());

  // No recipient given, so the mail goes to the settings' own from address, as rcpt_to of the
  // first message shows below.
  EXPECT_EQ(ok("test_email_connection", args(settings)), true);
  EXPECT_EQ(ok("test_email_connection", args(settings, "Dana <dana@client.test>")), true);
  // Refused before delivery, which is why two messages and not three are expected.
  EXPECT_EQ(error("test_email_connection", args(settings, "")), "Invalid email address: Invalid to address: empty address");

  auto m = (*server)->messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["rcpt_to"], json::array({"office@harbour-law.test"}));
  EXPECT_EQ(m[1]["rcpt_to"], json::array({"dana@client.test"}));
  EXPECT_EQ(m[0]["subject"], "Kestrelvane - Test Email");
  EXPECT_EQ(m[0]["tls"], true);
  const std::string html = m[0]["html"];
  // Counts bytes, so each emoji weighs several. Any edit to the mail's template changes this
  // number and has to be matched here.
  EXPECT_EQ(html.size(), 1238u);
  EXPECT_TRUE(html.starts_with("\n<!DOCTYPE html>"));
  EXPECT_TRUE(html.ends_with("</html>\n"));
  EXPECT_NE(html.find("<h1 style=\"margin: 0;\">⚖️ Kestrelvane</h1>"), std::string::npos);
  EXPECT_NE(html.find("<h2>Test Email Successful! ✅</h2>"), std::string::npos);
  // A test stores nothing.
  EXPECT_EQ(column(tenant, "tenant_id"), "");
}

TEST_F(EmailSettingsTest, TestConnectionUsesOnlyTheTenantsOwnCiphertext) {
  auto server = test_support::SmtpServer::start();
  ASSERT_TRUE(server) << server.error().text;
  auto settings = smtp_settings((*server)->port(), (*server)->options());

  // Both tenants save the same password. The two ciphertexts then differ only in whose they are,
  // and the different outcomes below cannot come from a different secret.
  auto other = signed_in_tenant();
  ok("save_email_settings", args(settings));
  const std::string foreign = column(other, "email_smtp_password");

  auto tenant = signed_in_tenant();
  ok("save_email_settings", args(settings));
  const std::string mine = column(tenant, "email_smtp_password");
  // Without this check a password stored in plain would log in as well, and the first send would
  // prove nothing.
  ASSERT_TRUE(mine.starts_with("enc2:"));

  // The stored value sent back is opened and logs in; another tenant's ciphertext of the same
  // password is used as typed, so the login fails.
  EXPECT_EQ(ok("test_email_connection", args(with(settings, {{"smtp_password", mine}}))), true);
  EXPECT_EQ(error("test_email_connection", args(with(settings, {{"smtp_password", foreign}}))),
            "SMTP error: Login denied");
  // Only the send with the tenant's own ciphertext got past the login.
  ASSERT_EQ((*server)->messages().size(), 1u);
}

TEST_F(EmailSettingsTest, TestConnectionSmtpFailures) {
  signed_in_tenant();
  // The client uses this server's correct user and password, so the refusal comes from the
  // server's setting alone.
  test_support::SmtpOptions refusing;
  refusing.refuse_auth = true;
  auto server = test_support::SmtpServer::start(refusing);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(error("test_email_connection", args(smtp_settings((*server)->port(), refusing))), "SMTP error: Login denied");

  // TLS off against a server that takes a login only after STARTTLS: the server's reason, not
  // the text of a wrong password; a wrong password still says so. Neither shows the password.
  auto tls_first = test_support::SmtpServer::start();
  ASSERT_TRUE(tls_first) << tls_first.error().text;
  const auto plain = with(smtp_settings((*tls_first)->port(), (*tls_first)->options()), {{"smtp_use_tls", false}});
  auto reason = error("test_email_connection", args(plain));
  EXPECT_EQ(reason, "SMTP error: The server refused the login: 538 Error: Must issue a STARTTLS command first");
  // TLS is back on here, so the server does look at the credentials, and the answer is the short
  // text for a wrong password.
  auto wrong = error("test_email_connection",
                     args(with(smtp_settings((*tls_first)->port(), (*tls_first)->options()), {{"smtp_password", "n0t-the-pass"}})));
  EXPECT_EQ(wrong, "SMTP error: Login denied");
  // Looks for both the real and the mistyped password in both texts, as either could leak through
  // a quoted server reply.
  for (const auto& t : {reason, wrong}) {
    EXPECT_EQ(t.find((*tls_first)->options().password), std::string::npos) << t;
    EXPECT_EQ(t.find("n0t-the-pass"), std::string::npos) << t;
  }
  EXPECT_TRUE((*tls_first)->messages().empty());

  // Nothing listens on this port. Its number differs from run to run, so only the text up to it is
  // compared.
  auto text = error("test_email_connection", args(smtp_settings(test_support::unused_port(), {})));
  EXPECT_TRUE(text.starts_with("SMTP error: Failed to connect to 127.0.0.1 port ")) << text;

  // A login is set but the server offers no AUTH: refused, nothing goes out unauthenticated.
  test_support::SmtpOptions open;
  open.no_auth = true;
  auto no_auth = test_support::SmtpServer::start(open);
  ASSERT_TRUE(no_auth) << no_auth.error().text;
  EXPECT_EQ(error("test_email_connection", args(smtp_settings((*no_auth)->port(), open))),
            "SMTP error: The server does not offer authentication (AUTH) for the login that is set; nothing was sent");
  EXPECT_TRUE((*no_auth)->messages().empty());
}

}  // namespace
