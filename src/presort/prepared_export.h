// What the presort commands do between reading their arguments and encoding their answers: the
// preview's counts, the tenant's Mailer ID, the prepared mailing with its reserved serials and
// barcodes, the presorted file or cloud object, and the usage and exported marks. Blocking
// (database, file and store calls); safe from any worker thread, one export per call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/conversions.h"
#include "core/result.h"
#include "db/app_db/mod.h"
#include "db/leads_db/mod.h"
#include "db/pg/pool.h"
#include "export/lead_export.h"
#include "presort/presort_export.h"
#include "presort/types.h"
#include "records/export_rules.h"
#include "shell/file_grants.h"
#include "storage/operations/exports.h"

namespace presort {

// Counts and warnings of the pieces the tenant's claims among `claimed_lead_ids` (of its 100000
// newest) would make; reads only.
kv::Result<PresortStatistics> preview_statistics(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                                 const std::string& tenant_id,
                                                 const std::vector<std::string>& claimed_lead_ids,
                                                 const PresortOptions& options);

// The tenant's Mailer ID: barcodes are on whenever one is set, whatever its text.
// Fails with "Tenant not found" when no tenant row has the id.
kv::Result<std::optional<std::string>> mailer_id_of(db::pg::Pool& pool, const std::string& tenant_id);

// What both presorted exports hand on after gathering, presorting and reserving.
struct PreparedExport {
  PresortExportData data;
  PresortedMailing mailing;
  std::unordered_map<std::int64_t, std::string> barcodes;
  std::string export_id;
  bool reserved = false;
  std::size_t serials = 0;  // reserved
};

// Gathers and presorts; with a Mailer ID reserves one serial per piece in one short transaction
// (no connection is held while the export goes on), once `may_write` allowed it (its refusal is
// the answer then).
kv::Result<PreparedExport> prepare_export(db::pg::Pool& app_pool, const db::leads_db::LeadsDatabase& leads_db,
                                          const std::string& tenant_id,
                                          const std::vector<std::string>& claimed_lead_ids,
                                          const std::optional<std::string>& mailer_id, const PresortOptions& options,
                                          const std::function<kv::Result<void>()>& may_write);

// Removes an export's serials unless the file carrying them was put in place (kept).
class Reservation {
 public:
  Reservation(db::pg::Pool& pool, std::string tenant_id, const PreparedExport& p);
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();
  void keep() { active_ = false; }

 private:
  db::pg::Pool& pool_;
  std::string tenant_id_, export_id_;
  bool active_;
};

// Writes the presorted CSV over `target` once complete; until then a failure gives the serials
// back. `with_event`: the leads' records of the "lead_exported" event are written too.
kv::Result<exports::WrittenExport> write_presort_file(db::pg::Pool& pool, const std::string& tenant_id,
                                                      const PreparedExport& p, const shell::FileGrant& target,
                                                      bool with_barcodes, const std::vector<records::ExportRule>& rules,
                                                      const std::vector<std::string>& columns, bool with_event);

struct StoredPresortExport {
  exports::WrittenExport written;
  storage::operations::exports::UploadedExport uploaded;
};

// Stores the presorted CSV in the tenant's "exports/" folder under the name `file_name` gives
// once the CSV is complete. Until the object is stored a failure gives the serials back; once
// stored they stay taken. A failed upload is "Failed to upload to cloud storage: ...", logged
// after `command`.
kv::Result<StoredPresortExport> store_presort_export(db::pg::Pool& pool, const std::string& tenant_id,
                                                     const std::string& user_id, core::UserRole role,
                                                     const PreparedExport& p, bool with_barcodes,
                                                     const std::vector<records::ExportRule>& rules,
                                                     const std::vector<std::string>& columns, bool with_event,
                                                     const std::function<std::string()>& file_name,
                                                     std::string_view command);

// One "presort" usage row of `pieces`.
db::app_db::DbResult<void> record_presort_usage(db::pg::Pool& pool, const std::string& tenant_id,
                                                const std::string& user_id, std::int32_t pieces);

}  // namespace presort
