/*
 * Loads and stores the e-mail configuration kept in a tenant's `tenant_settings` row. Reading
 * decodes one row by column position and fills in defaults where the row or a value is absent.
 * Saving is a single upsert that binds the complete record, so a caller changing one field starts
 * from the settings it has read and passes the rest back.
 */
#include "db/app_db/settings.h"

namespace db::app_db::settings {

DbResult<records::EmailSettings> get_email_settings(pg::Pool& pool, std::string_view tenant_id) {
  auto rows = TRY(pool.exec(
      "SELECT email_provider, email_enabled, email_smtp_host, email_smtp_port, email_smtp_username, "
      "email_smtp_password, email_smtp_use_tls, email_api_key, email_api_domain, email_from_email, email_from_name, "
      "email_reply_to, email_updated_at FROM tenant_settings WHERE tenant_id = $1",
      pg::Params().add(tenant_id)));
  records::EmailSettings s;
  if (rows.size() == 0) {
    // Set explicitly so that a tenant without a row gets the same TLS default as a row whose
    // column is NULL, which value_or(true) handles below. Keep the two in step.
    s.smtp_use_tls = true;
    return s;
  }
  // An unreadable provider text is no failure: it reads as none.
  auto provider = rows.opt_text(0, 0);
  // The first test covers a failed read and the second a NULL; both hand empty text to the parser.
  // This is the one column read without TRY, so it cannot fail the call.
  s.provider = core::email_provider_from_str(provider && *provider ? **provider : std::string());
  s.enabled = TRY(rows.opt_boolean(0, 1)).value_or(false);
  s.smtp_host = TRY(rows.opt_text(0, 2));
  if (auto port = TRY(rows.opt_int64(0, 3))) {
    // The column is read in 64 bits, so the range is checked before the narrowing cast: 587
    // passes, while 2147483648 fails the whole read instead of wrapping. A NULL port skips this
    // block and stays absent.
    if (*port < INT32_MIN || *port > INT32_MAX)
      return std::unexpected(DbError::database("email_smtp_port out of the 32-bit range"));
    s.smtp_port = static_cast<std::int32_t>(*port);
  }
  s.smtp_username = TRY(rows.opt_text(0, 4));
  s.smtp_password = TRY(rows.opt_text(0, 5));
  s.smtp_use_tls = TRY(rows.opt_boolean(0, 6)).value_or(true);
  s.api_key = TRY(rows.opt_text(0, 7));
  s.api_domain = TRY(rows.opt_text(0, 8));
  s.from_email = TRY(rows.opt_text(0, 9));
  s.from_name = TRY(rows.opt_text(0, 10));
  s.reply_to = TRY(rows.opt_text(0, 11));
  s.updated_at = TRY(rows.opt_text(0, 12));
  return s;
}

DbResult<void> save_email_settings(pg::Pool& pool, std::string_view tenant_id, const records::EmailSettings& s,
                                   std::string_view saved_at) {
  // The columns, the placeholders $1 to $15 and the add calls follow one order, and a new column
  // must be added to all three and to the EXCLUDED list; if left out of that list it would be
  // stored on the first save but not on later ones. Columns of the row that are not named here
  // keep their values on conflict.
  TRY(pool.exec(
      "INSERT INTO tenant_settings (tenant_id, email_provider, email_enabled, email_smtp_host, email_smtp_port, "
      "email_smtp_username, email_smtp_password, email_smtp_use_tls, email_api_key, email_api_domain, "
      "email_from_email, email_from_name, email_reply_to, email_updated_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
      "ON CONFLICT (tenant_id) DO UPDATE SET email_provider = EXCLUDED.email_provider, "
      "email_enabled = EXCLUDED.email_enabled, email_smtp_host = EXCLUDED.email_smtp_host, "
      "email_smtp_port = EXCLUDED.email_smtp_port, email_smtp_username = EXCLUDED.email_smtp_username, "
      "email_smtp_password = EXCLUDED.email_smtp_password, email_smtp_use_tls = EXCLUDED.email_smtp_use_tls, "
      "email_api_key = EXCLUDED.email_api_key, email_api_domain = EXCLUDED.email_api_domain, "
      "email_from_email = EXCLUDED.email_from_email, email_from_name = EXCLUDED.email_from_name, "
      "email_reply_to = EXCLUDED.email_reply_to, email_updated_at = EXCLUDED.email_updated_at, "
      "updated_at = EXCLUDED.updated_at",
      pg::Params()
          .add(tenant_id)
          .add(core::as_str(s.provider))
          .add(s.enabled)
          .add(s.smtp_host)
          .add(s.smtp_port)
          .add(s.smtp_username)
          .add(s.smtp_password)
          .add(s.smtp_use_tls)
          .add(s.api_key)
          .add(s.api_domain)
          .add(s.from_email)
          .add(s.from_name)
          .add(s.reply_to)
          .add(saved_at)
          .add(saved_at)));
  return {};
}

}  // namespace db::app_db::settings
