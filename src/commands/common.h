// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook announcement after a
// producer's writes. Safe from any worker thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/dispatcher.h"
#include "webhooks/deliveries.h"

namespace commands {

inline constexpr std::string_view kNoKeystore = "Key store not available";

// The body as a dispatcher entry whose exceptions become the call's error text and whose answer
// is checked (guard::AnswerCheck): a command that may write is refused after the user's switch
// only before its first write, and once it wrote, answers what it did.
shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&));
shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&));
// The same for a command that only reads (whatever it caches on the way): its answer is refused
// after a switch however late.
shell::CommandBody guarded_read(kv::Result<codec::Json> (*body)(shell::Invocation&));
shell::EncodedCommandBody guarded_read(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&));

// The tenant's data key; "Key store not available" when the state has no key store.
kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id);

// The application's webhook deliveries, made on first use with the production limits.
std::shared_ptr<webhooks::Deliveries> webhook_deliveries(shell::App& app, const AppState& state);

// Announces `event` with its encoded `data` to the tenant's webhooks after the producer's
// writes (webhooks/deliveries.h), made now; nothing without a webhook client or key store. Its
// outcome never reaches the answer.
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data);
// The same with the data record already written as text (a large one, held once).
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              codec::JsonText data);

}  // namespace commands
