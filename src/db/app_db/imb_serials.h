// Rows of `imb_serial_numbers`: the Intelligent Mail serial numbers handed out to a tenant's
// mail pieces. A reservation runs inside the caller's transaction under a per-tenant advisory
// lock, so concurrent exports of one tenant never share a serial and a rolled-back export
// leaves none behind. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_db/mod.h"

namespace db::app_db::imb_serials {

// Serials stay taken this long (45 days).
inline constexpr std::int64_t kWindowSeconds = 3'888'000;

struct ReservedSerial {
  std::string claimed_lead_id;
  std::string serial_number;  // zero-padded to the width
};

// Width 9 for a mailer id of exactly 6 characters, else 6.
std::size_t serial_width(std::string_view mailer_id);

// One serial for each of the first `count` ids, in id order: continuing after the tenant's
// most recently issued serial of this width created in the last 45 days of the database's
// clock (after the largest serial of the width, 1 again) and skipping serials still held
// inside those 45 days; fails when every serial of the width is held. Rows older than 45 days
// that hold one of the new serials are deleted; all rows are stored by one INSERT with the
// export id and one creation time. Nothing is committed here.
DbResult<std::vector<ReservedSerial>> reserve_imb_serial_numbers(pg::Transaction& tx, std::string_view tenant_id,
                                                                 std::string_view mailer_id, std::string_view export_id,
                                                                 const std::vector<std::string>& claimed_lead_ids,
                                                                 std::uint32_t count);

// Removes the rows of one export (an export that failed after its reservation committed).
DbResult<void> release_export(pg::Pool& pool, std::string_view tenant_id, std::string_view export_id);

}  // namespace db::app_db::imb_serials
