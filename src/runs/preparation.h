// The preparation of a parallel run: one batch read of the tenant's listed claims and one of
// their lead rows, each claim either set aside with a reason or handed on with its lead row.
// Safe from any worker thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "records/claimed.h"
#include "records/leads.h"

namespace runs {

// What a kind of run does with the claims it was given.
struct ClaimSorting {
  // The reason a claim is set aside before its lead row is read, or nothing to read it.
  std::function<std::optional<std::string>(const records::ClaimedLead&)> unread_reason;
  // A claim set aside: by `unread_reason`, or with "Lead not found".
  std::function<void(const records::ClaimedLead&, std::string reason)> set_aside;
  // A claim with its lead row.
  std::function<void(const records::ClaimedLead&, const records::Lead&)> take;
};

// The claims set aside before reading come first, in the order read; a claim whose lead another
// listed claim also points at is dropped.
kv::Result<void> sort_claims(const db::app_db::AppDatabase& app_db, const db::leads_db::LeadsDatabase& leads_db,
                             const std::string& tenant_id, const std::vector<std::string>& claimed_lead_ids,
                             const ClaimSorting& sorting);

}  // namespace runs
