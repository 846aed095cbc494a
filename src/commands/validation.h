// The address-validation commands: validate_address, validate_addresses_bulk and
// validate_addresses_parallel. Registered before serving.
#pragma once

#include <string>

#include "app/app_state.h"
#include "core/result.h"
#include "records/enrichment.h"
#include "shell/dispatcher.h"

namespace validation {

// One claimed lead of the signed-in tenant: from the lead row's stored validation when it has
// one, else through the web function; every answer marks the claim validated and costs a unit.
kv::Result<records::ValidateAddressResult> validate_claimed_lead(const AppState& state,
                                                                 const std::string& claimed_lead_id);

void register_commands(shell::Dispatcher& d);

}  // namespace validation
