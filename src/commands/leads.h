// The catalogue commands of the lead explorer: get_leads, get_lead_ids_filtered,
// get_lead_details, get_lead_charges, get_lead_events, get_docket_entries, get_filter_options
// and get_contextual_filter_options. They need no signed-in user; each runs as a task.
#pragma once

#include "shell/dispatcher.h"

namespace commands {

void register_leads_commands(shell::Dispatcher& d);

}  // namespace commands
