// The presort commands: preview_presort (counts and warnings, reads only),
// export_claimed_leads_with_presort (a presorted CSV to a path a save dialog returned) and
// export_claimed_leads_cloud_with_presort (into the tenant's "exports/" folder). Each needs a
// signed-in user; the cloud export runs on the cloud export lane (commands/export.h), the
// others as tasks.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_presort_commands(shell::Dispatcher& d);

}  // namespace commands
