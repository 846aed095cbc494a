// The enrichment commands (enrich_lead, enrich_leads_bulk, enrich_leads_parallel). Registered
// before serving.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_enrichment_commands(shell::Dispatcher& d);

}  // namespace commands
