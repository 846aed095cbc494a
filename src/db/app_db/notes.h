// The outreach and outcome flags and the note of one claimed lead, each one UPDATE scoped to
// the tenant, answering the number of rows changed (0 for an id that names no claim of the
// tenant). Safe from any worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/app_db/mod.h"

namespace db::app_db::notes {

// The flag set to `value`; its time is now when true, NULL when false.
DbResult<std::int64_t> set_mailed(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                  bool value);
DbResult<std::int64_t> set_emailed(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                   bool value);
DbResult<std::int64_t> set_texted(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                  bool value);
DbResult<std::int64_t> set_responded(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                     bool value);
DbResult<std::int64_t> set_hired(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                 bool value);

// Replaces the note as given; absent stores NULL.
DbResult<std::int64_t> update_notes(pg::Pool& pool, std::string_view claimed_lead_id, std::string_view tenant_id,
                                    const std::optional<std::string>& notes);

}  // namespace db::app_db::notes
