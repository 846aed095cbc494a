// The e-mail columns of a tenant's `tenant_settings` row. Each function runs one parameterised
// statement on the pool it is given; secrets pass through as stored (encrypted text).
// Safe from any worker thread.
#pragma once

#include <string_view>

#include "db/app_db/mod.h"
#include "records/email_settings.h"

namespace db::app_db::settings {

// The tenant's settings, password and API key as stored. A tenant without a row reads as
// provider none, not enabled, TLS on and every other field absent.
DbResult<records::EmailSettings> get_email_settings(pg::Pool& pool, std::string_view tenant_id);

// Inserts or wholly replaces the tenant's e-mail columns; `settings` carries the secrets
// already encrypted. `saved_at` becomes both `email_updated_at` and `updated_at`.
DbResult<void> save_email_settings(pg::Pool& pool, std::string_view tenant_id, const records::EmailSettings& settings,
                                   std::string_view saved_at);

}  // namespace db::app_db::settings
