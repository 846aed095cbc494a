// The lead export commands: export_leads_csv (catalogue leads, claimed on the way, to a file),
// export_claimed_leads_csv (to a file) and export_claimed_leads_cloud (into the tenant's
// "exports/" folder). Files are written only to paths a save dialog of this process returned,
// and replace an existing file only when complete. Each needs a signed-in user; the file
// exports run on the file export lane (lanes.h), the cloud exports (with the presorted one) on
// the cloud export lane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "commands/common.h"
#include "records/webhooks.h"
#include "shell/dispatcher.h"

namespace commands {

// The cloud exports wait on the store: they run on a lane of their own, 4 at once and at most
// 16 queued or running; one more is refused with the busy text.
inline constexpr std::string_view kCloudExportLaneName = "cloud_exports";
inline const shell::LaneSpec kCloudExportLane{
    .threads = 4,
    .capacity = 16,
    .busy_text = "Too many cloud exports are running; please try again shortly.",
};

void register_export_commands(shell::Dispatcher& d);

// The "lead_exported" delivery of the leads written, its data record finished around them, when
// `step.subscribed` said a webhook takes it; `link` is the file's path or the download link.
// `step` is the export's own, owed since its start.
void announce_export(ProducerStep& step, shell::App& app, const AppState& state, const std::string& tenant_id,
                     records::LeadExportedText leads, std::uint64_t count, const std::string& link,
                     const std::string& user_id);

// Marks the claims exported in one statement (all or none). The export is complete when this
// runs, so a failed mark is reported on stderr only.
void mark_exported_or_report(db::pg::Pool& pool, const std::string& tenant_id, const std::vector<std::string>& ids);

// The export's ask before a further write (ProducerStep::writes) once `stands` stood: refused,
// "The export stopped when the application stopped: {stands}."
kv::Result<void> export_writes(ProducerStep& step, std::string_view stands);

// "1 lead", "20 leads".
std::string leads_text(std::uint64_t n);

// "{prefix}_2025-01-31T14-05-09.csv" for the current UTC second.
std::string export_file_name(std::string_view prefix);

}  // namespace commands
