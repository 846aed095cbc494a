#include "commands/email_settings.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app_state.h"
#include "core/time.h"
#include "crypto/crypto.h"
#include "db/app_db/settings.h"
#include "email/send.h"
#include "guard.h"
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

bool looks_encrypted(const std::string& v) { return v.starts_with("enc:") || v.starts_with("enc2:"); }
bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

// The signed-in user's tenant, refused with `refusal` for every role but admin.
kv::Result<guard::SessionUser> require_admin(const AppState& state, std::string_view refusal) {
  auto user = TRY(guard::load_session_user(state.app_db));
  if (user.role != core::UserRole::Admin) return kv::fail(std::string(refusal));
  return user;
}

kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id) {
  if (!state.keystore) return kv::fail("Key store not available");
  return TRY(state.keystore->get_or_create_tenant_key(tenant_id));
}

// The column value for a secret the caller sent. An encrypted-looking text is kept only when
// it is the value already stored for this tenant and field; any other text is the secret
// itself and is encrypted, even when it happens to be valid ciphertext from elsewhere.
kv::Result<std::optional<std::string>> secret_for_storage(const std::optional<std::string>& sent,
                                                          const std::optional<std::string>& stored,
                                                          const keystore::Key& key) {
  if (!sent || sent->empty()) return std::nullopt;
  if (looks_encrypted(*sent) && sent == stored) return sent;
  return TRY(crypto::encrypt_secret(sent));
}

// The secret a test uses: the caller's text as it is, except the stored value sent back
// unchanged, which is decrypted. Caller-supplied ciphertext is never opened.
kv::Result<std::optional<std::string>> secret_for_test(const std::optional<std::string>& sent,
                                                       const std::optional<std::string>& stored,
                                                       const keystore::Key& key) {
  if (!sent || sent->empty() || !looks_encrypted(*sent) || sent != stored) return sent;
  return TRY(crypto::decrypt_stored_value(stored, key));
}

// Stored secret in plain text, or null with one diagnostic line when it does not open here.
std::optional<std::string> open_for_display(const std::optional<std::string>& stored, const keystore::Key& key,
                                            std::string_view field) {
  auto plain = crypto::decrypt_stored_value(stored, key);
  if (plain) return *plain;
  std::cerr << fmt::format("[email_settings] Could not decrypt {}: {}. Returning None.\n", field, plain.error().text());
  return std::nullopt;
}

// The first missing field of the configuration under test, by provider.
std::optional<std::string_view> missing_field(const EmailSettings& s) {
  switch (s.provider) {
    case core::EmailProvider::None: return "No email provider configured";
    case core::EmailProvider::Mailgun:
    case core::EmailProvider::Sendgrid:
      if (!filled(s.api_key)) return "API key is required";
      if (s.provider == core::EmailProvider::Mailgun && !filled(s.api_domain)) return "Domain is required for Mailgun";
      break;
    case core::EmailProvider::GoogleSmtp:
    case core::EmailProvider::CustomSmtp:
      if (!filled(s.smtp_host)) return "SMTP host is required";
      if (!filled(s.smtp_username)) return "SMTP username is required";
      if (!filled(s.smtp_password)) return "SMTP password/app password is required";
      break;
  }
  if (!filled(s.from_email)) return "From email is required";
  return std::nullopt;
}

kv::Result<Json> get_email_settings(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(require_admin(*state, "Only administrators can view email settings"));
  auto settings = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  auto key = TRY(tenant_key(*state, user.tenant_id));
  settings.smtp_password = open_for_display(settings.smtp_password, key, "smtp_password");
  settings.api_key = open_for_display(settings.api_key, key, "api_key");
  return records::encode(settings);
}

kv::Result<Json> save_email_settings(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(require_admin(*state, "Only administrators can change email settings"));
  auto settings = TRY(in.arg<EmailSettings>("settings"));
  auto key = TRY(tenant_key(*state, user.tenant_id));
  auto stored = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  settings.smtp_password = TRY(secret_for_storage(settings.smtp_password, stored.smtp_password, key));
  settings.api_key = TRY(secret_for_storage(settings.api_key, stored.api_key, key));
  TRY(db::app_db::settings::save_email_settings(*state->app_db.pool, user.tenant_id, settings, core::now_rfc3339()));
  return Json(nullptr);
}

kv::Result<Json> test_email_connection(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  auto user = TRY(require_admin(*state, "Only administrators can test email settings"));
  auto settings = TRY(in.arg<EmailSettings>("settings"));
  auto recipient = TRY(in.arg<std::optional<std::string>>("testRecipient"));
  auto key = TRY(tenant_key(*state, user.tenant_id));
  std::optional<EmailSettings> stored;
  if (looks_encrypted(settings.smtp_password.value_or("")) || looks_encrypted(settings.api_key.value_or("")))
    stored = TRY(db::app_db::settings::get_email_settings(*state->app_db.pool, user.tenant_id));
  if (stored) {
    settings.smtp_password = TRY(secret_for_test(settings.smtp_password, stored->smtp_password, key));
    settings.api_key = TRY(secret_for_test(settings.api_key, stored->api_key, key));
  }
  if (auto missing = missing_field(settings)) return kv::fail(std::string(*missing));
  std::string to = recipient ? *recipient : *settings.from_email;
  TRY(email::send_email(settings, to, kTestSubject, kTestHtml));
  return Json(true);
}

// Any exception becomes the call's error text instead of leaving the command.
shell::CommandBody guarded(kv::Result<Json> (*body)(shell::Invocation&)) {
  return [body](shell::Invocation& in) -> kv::Result<Json> {
    try {
      return body(in);
    } catch (const std::exception& e) {
      return kv::fail(e.what());
    } catch (...) {
      return kv::fail("unexpected error");
    }
  };
}

}  // namespace

void register_email_settings_commands(shell::Dispatcher& d) {
  d.add("get_email_settings", shell::Mode::Task, guarded(get_email_settings));
  d.add("save_email_settings", shell::Mode::Task, guarded(save_email_settings));
  d.add("test_email_connection", shell::Mode::Task, guarded(test_email_connection));
}

}  // namespace commands
