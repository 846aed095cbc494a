// The lead export commands: export_leads_csv (catalogue leads, claimed on the way, to a file),
// export_claimed_leads_csv (to a file) and export_claimed_leads_cloud (into the tenant's
// "exports/" folder). Files are written only to paths a save dialog of this process returned,
// and replace an existing file only when complete. Each needs a signed-in user and runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_export_commands(shell::Dispatcher& d);

}  // namespace commands
