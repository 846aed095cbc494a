// The EmailSettings record: its JSON writer, its strict reader and the configured check.
#include <gtest/gtest.h>

#include "records/email_settings.h"

namespace {

using records::EmailSettings;

// Checks the EmailSettings record from JSON text to struct and back, and its test for being
// configured. The read() helper parses the text and then decodes it, handing back the error of
// whichever step fails, so the tests see syntax and field errors in the same form. The writer
// tests encode what read() produced and compare the exact text, and the refusal table compares the
// start of the error messages. The configured check skips JSON and sets the fields directly.
kv::Result<EmailSettings, std::string> read(std::string_view text) {
  auto v = codec::parse_args(text);
  if (!v) return std::unexpected(v.error());
  return codec::decode<EmailSettings>(*v);
}

TEST(EmailSettingsRecord, WritesEveryKeyInOrder) {
  // The keys are out of order and "id" is not a field of the record. The reader accepts both, and
  // the writer restores its own order, leaves "id" out and writes absent fields as null.
  auto minimal = read(R"({"id":"x","smtp_use_tls":true,"enabled":false,"provider":"none"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(codec::dump(records::encode(*minimal)),
            R"({"provider":"none","enabled":false,"smtp_host":null,"smtp_port":null,"smtp_username":null,)"
            R"("smtp_password":null,"smtp_use_tls":true,"api_key":null,"api_domain":null,"from_email":null,)"
            R"("from_name":null,"reply_to":null,"updated_at":null})");

  // Already in the writer's form, so reading and writing must return it byte for byte. Port -1 and
  // the empty user name pass unchanged: the reader checks the type, not whether the value makes
  // sense.
  const std::string full =
      R"({"provider":"custom_smtp","enabled":true,"smtp_host":"mail.h.test","smtp_port":-1,"smtp_username":"",)"
      R"("smtp_password":"p\"w\n","smtp_use_tls":false,"api_key":"k","api_domain":"d","from_email":"o@h.test",)"
      R"("from_name":"Müller","reply_to":"r@h.test","updated_at":"2024-05-01T10:00:00+00:00"})";
  auto s = read(full);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(codec::dump(records::encode(*s)), full);
}

TEST(EmailSettingsRecord, ReaderRefusals) {
  // The two required booleans without braces, so that a case can put a provider before them and
  // one more field after.
  const std::string base = R"("enabled":true,"smtp_use_tls":true)";
  struct Case {
    // The expected error is a prefix, so a case may stop early, as "invalid value" does for
    // 2147483648, one more than an i32 holds.
    std::string text, error;
  } cases[] = {
      {R"({"enabled":true,"smtp_use_tls":true})", "missing field `provider`"},
      {R"({"provider":"none","smtp_use_tls":true})", "missing field `enabled`"},
      {R"({"provider":"none","enabled":true})", "missing field `smtp_use_tls`"},
      {R"({"provider":"Mailgun",)" + base + "}",
       "unknown variant `Mailgun`, expected one of `none`, `mailgun`, `sendgrid`, `google_smtp`, `custom_smtp`"},
      {R"({"provider":"googlesmtp",)" + base + "}",
       "unknown variant `googlesmtp`, expected one of `none`, `mailgun`, `sendgrid`, `google_smtp`, `custom_smtp`"},
      {R"({"provider":3,)" + base + "}", "invalid type: integer `3`, expected string or map"},
      {R"({"provider":"none","enabled":null,"smtp_use_tls":true})", "invalid type: null, expected a boolean"},
      {R"({"provider":"none",)" + base + R"(,"smtp_port":"587"})", "invalid type: string \"587\", expected i32"},
      {R"({"provider":"none",)" + base + R"(,"smtp_port":587.0})", "invalid type: floating point `587.0`, expected i32"},
      {R"({"provider":"none",)" + base + R"(,"smtp_port":2147483648})", "invalid value"},
      {R"({"provider":"none",)" + base + R"(,"from_email":1})", "invalid type: integer `1`, expected a string"},
      {R"("none")", "invalid type: string \"none\", expected struct EmailSettings"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match nowhere but at the start, which makes this a starts-with
    // test.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << ": " << r.error();
  }
  // Null is accepted for an optional field and reads as absent, while "enabled" refuses it above.
  // An empty string remains a value.
  auto nulls = read(R"({"provider":"none",)" + base + R"(,"smtp_port":null,"from_email":null,"api_key":""})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->smtp_port || nulls->from_email);
  EXPECT_EQ(nulls->api_key, "");
}

TEST(EmailSettingsRecord, ConfiguredNeedsTheProvidersFields) {
  EmailSettings smtp;
  smtp.provider = core::EmailProvider::GoogleSmtp;
  smtp.enabled = true;
  // Empty but present, which is enough: the check asks whether the field is there, not what it
  // holds.
  smtp.smtp_host = "";
  smtp.smtp_username = "u";
  smtp.smtp_password = "p";
  smtp.from_email = "o@h.test";
  // Keeps the SMTP fields, so the cases without a key or domain also show that these do not make
  // up for what the provider needs.
  EmailSettings mailgun = smtp;
  mailgun.provider = core::EmailProvider::Mailgun;
  mailgun.api_key = "k";
  mailgun.api_domain = "d";
  // Takes the settings by value, so a change made for one case does not leak into the next.
  auto with = [](EmailSettings s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    EmailSettings settings;
    bool configured;
  } cases[] = {
      {"smtp with an empty host", smtp, true},
      {"smtp switched off", with(smtp, [](auto& s) { s.enabled = false; }), false},
      {"smtp without password", with(smtp, [](auto& s) { s.smtp_password.reset(); }), false},
      {"smtp without sender", with(smtp, [](auto& s) { s.from_email.reset(); }), false},
      {"provider none", with(smtp, [](auto& s) { s.provider = core::EmailProvider::None; }), false},
      {"mailgun", mailgun, true},
      {"mailgun without domain", with(mailgun, [](auto& s) { s.api_domain.reset(); }), false},
      {"sendgrid without domain",
       with(mailgun, [](auto& s) { s.provider = core::EmailProvider::Sendgrid; s.api_domain.reset(); }), true},
      {"sendgrid without key",
       with(mailgun, [](auto& s) { s.provider = core::EmailProvider::Sendgrid; s.api_key.reset(); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.settings.is_configured(), c.configured) << c.name;
}

}  // namespace
