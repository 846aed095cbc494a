// The tenant's pipeline commands: claim_leads, get_claimed_leads, get_claimed_lead_details,
// get_claimed_lead_ids, get_claimed_lead_ids_filtered, get_claimed_leads_count, the flag
// commands set_claimed_lead_{mailed,emailed,texted,responded,hired} and
// update_claimed_lead_notes. Each needs a signed-in user and runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_claimed_leads_commands(shell::Dispatcher& d);

}  // namespace commands
