// The enrichment commands (enrich_lead, enrich_leads_bulk, enrich_leads_parallel) and, through
// the validation module, the address-validation commands. Registered before serving.
#pragma once

#include "core/result.h"
#include "enrichment/pipeline.h"
#include "shell/dispatcher.h"

namespace enrichment {

// ENRICHMENT_API_URL and ENRICHMENT_API_KEY, each required and non-empty, the URL https (http
// only to a loopback host).
kv::Result<Endpoint> enrichment_endpoint();

// The enrichment and the validation commands.
void register_commands(shell::Dispatcher& d);

}  // namespace enrichment
