/*
 * Shows, stores and tries out a tenant's e-mail configuration for its administrators. Each command
 * passes the administrator guard first and takes the tenant from the session user, not from an
 * argument. Secrets are decrypted for the settings screen, and a secret that comes in again is
 * weighed against the stored row before it is saved or used. A test works on the settings it is
 * sent, so values can be tried before they are saved.
 */
#include "commands/email_settings.h"

#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "auth/guard.h"
#include "commands/common.h"
#include "commands/lanes.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "db/app_db/settings.h"
#include "email/send.h"
#include "records/email_settings.h"

namespace commands {
namespace {

using codec::Json;
using records::EmailSettings;

constexpr std::string_view kTestSubject = "Kestrelvane - Test Email";

constexpr std::string_view kTestHtml = R"HTML(
<!DOCTYPE html>
<html>
<head>
    <style>
        body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; }
        .container { max-width: 600px; margin: 0 auto; padding: 20px; }
        .header { background: #2563eb; color: white; padding: 20px; border-radius: 8px 8px 0 0; }
        .content { background: #f8fafc; padding: 20px; border-radius: 0 0 8px 8px; }
        .success { color: #16a34a; font-weight: bold; }
    </style>
</head>
<body>
    <div class="container">
        <div class="header">
            <h1 style="margin: 0;">⚖️ Kestrelvane</h1>
        </div>
        <div class="content">
            <h2>Test Email Successful! ✅</h2>
            <p class="success">Your email configuration is working correctly.</p>
            <p>This is a test email from Kestrelvane to verify your email settings are properly configured.</p>
            <hr style="border: none; border-top: 1px solid #e2e8f0; margin: 20px 0;">
            <p style="color: #64748b; font-size: 12px;">
                This email was sent from Kestrelvane Lead Browser.<br>
                If you didn't request this test, you can safely ignore this email.
            </p>
        </div>
    </div>
</body>
</html>
)HTML";

using crypto::looks_encrypted;

// Null and empty text both count as missing; text of spaces alone counts as filled.
bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// The secret a test uses: the caller's text as it is, except the stored value sent back
// unchanged, which is decrypted. Caller-supplied ciphertext is never opened.
kv::Result<std::optional<std::string>> secret_for_test(const std::optional<std::string>& sent,
                                                       const std::optional<std::string>& stored,
                                                       const keystore::Key& key) {
  // Null, empty and plain text pass through as sent, and so does ciphertext that differs from the
  // stored value. With nothing stored, the comparison of the two optionals is unequal, so
  // ciphertext is not opened then either.
  if (!sent || sent->empty() || !looks_encrypted(*sent) || sent != stored) return sent;
  // Reached only when the two values are equal, so opening the stored one opens what was sent. A
  // failure here ends the test, whereas open_for_display turns it into null.
  return TRY(crypto::decrypt_stored_value(stored, key));
}

// Stored secret in plain text, or null with one diagnostic line when it does not open here.
std::optional<std::string> open_for_display(const std::optional<std::string>& stored, const keystore::Key& key,
                                            std::string_view field) {
  // The failure is not passed on: one secret that does not open must not keep the administrator
  // from seeing the other settings.
  auto plain = crypto::decrypt_stored_value(stored, key);
  if (plain) return *plain;
  std::cerr << fmt::format("[email_settings] Could not decrypt {}: {}. Returning None.\n", field, plain.error().text());
  return std::nullopt;
}

// The first missing field of the configuration under test, by provider.
std::optional<std::string_view> missing_field(const EmailSettings& s) {
  // One message at a time, in the order of the checks. Mailgun with a key and a domain but no
  // sender passes its case, leaves the switch by break and ends at "From email is required".
  switch (s.provider) {
    case core::EmailProvider::None: return "No email provider configured";
    case core::EmailProvider::Mailgun:
    case core::EmailProvider::Sendgrid:
      if (!filled(s.api_key)) return "API key is required";
      // Sendgrid shares the key check above but needs no domain.
      if (s.provider == core::EmailProvider::Mailgun && !filled(s.api_domain)) return "Domain is required for Mailgun";
      break;
    case core::EmailProvider::GoogleSmtp:
    case core::EmailProvider::CustomSmtp:
      if (!filled(s.smtp_host)) return "SMTP host is required";
      if (!filled(s.smtp_username)) return "SMTP username is required";
      if (!filled(s.smtp_password)) return "SMTP password/app password is required";
      break;
  }
  // Holds for each provider but None, which has returned already. test_email_connection relies on
  // this check when it takes the sender's address as the default recipient.
  if (!filled(s.from_email)) return "From email is required";
  return std::nullopt;
}

kv::Result<Json> get_email_settings(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_admin(state->app_db, "Only administrators can view email settings"));
  auto settings = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  // Without a key the whole command fails, even if the tenant has no secret stored; a single
  // secret that does not open only becomes null below.
  auto key = TRY(tenant_key(*state, user.tenant_id));
  settings.smtp_password = open_for_display(settings.smtp_password, key, "smtp_password");
  settings.api_key = open_for_display(settings.api_key, key, "api_key");
  return records::encode(settings);
}

// Saves the settings as a whole, after both secrets have been settled against the stored row.
kv::Result<Json> save_email_settings(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_admin(state->app_db, "Only administrators can change email settings"));
  auto settings = TRY(in.arg<EmailSettings>("settings"));
  // The key itself is dropped; the call stands here for its failure, so that a save without a key
  // store is refused before the settings are read or written.
  TRY(tenant_key(*state, user.tenant_id));
  // Must be read before the save, which replaces the values that secret_for_storage compares with.
  auto stored = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  // If either secret fails here or on the next step, the command ends before the save and the
  // stored row stays as it was.
  settings.smtp_password = TRY(crypto::secret_for_storage(settings.smtp_password, stored.smtp_password));
  settings.api_key = TRY(crypto::secret_for_storage(settings.api_key, stored.api_key));
  TRY(db::app_db::settings::save_email_settings(*state->app_db.pool, user.tenant_id, settings, core::now_rfc3339()));
  return Json(nullptr);
}

kv::Result<Json> test_email_connection(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(guard::load_session_admin(state->app_db, "Only administrators can test email settings"));
  auto settings = TRY(in.arg<EmailSettings>("settings"));
  auto recipient = TRY(in.arg<std::optional<std::string>>("testRecipient"));
  auto key = TRY(tenant_key(*state, user.tenant_id));
  std::optional<EmailSettings> stored;
  // A null secret is treated as empty text here. The stored row is read only when at least one
  // secret looks encrypted; a test with freshly typed secrets needs no stored settings.
  if (looks_encrypted(settings.smtp_password.value_or("")) || looks_encrypted(settings.api_key.value_or("")))
    stored = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  // Both secrets go through the same step, though perhaps only one is ciphertext. With a newly
  // typed password and an unchanged API key, the password stays as typed and the key is decrypted.
  if (stored) {
    settings.smtp_password = TRY(secret_for_test(settings.smtp_password, stored->smtp_password, key));
    settings.api_key = TRY(secret_for_test(settings.api_key, stored->api_key, key));
  }
  // Comes after decryption, so it judges the values the mail will be sent with, and before the
  // recipient is chosen, which needs a sender's address.
  if (auto missing = missing_field(settings)) return kv::fail(std::string(*missing));
  // Only a null recipient falls back to the sender; empty text is passed on as it is.
  std::string to = recipient ? *recipient : *settings.from_email;
  // A failed send becomes the command's error, so the answer is true only when send_email
  // succeeded.
  TRY(email::send_email(settings, to, kTestSubject, kTestHtml));
  return Json(true);
}

}  // namespace

void register_email_settings_commands(shell::Dispatcher& d) {
  d.add("get_email_settings", shell::Mode::Task, guarded_read(get_email_settings));
  d.add("save_email_settings", shell::Mode::Task, guarded(save_email_settings));
  // The test has a lane of its own instead of running as a plain task. It is registered like a
  // writing command, since a mail that went out cannot be taken back.
  d.add("test_email_connection", d.app().lane(kMailLaneName, kMailLane), guarded(test_email_connection));
}

}  // namespace commands
