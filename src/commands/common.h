// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook announcement after a
// producer's writes. Safe from any worker thread.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/dispatcher.h"
#include "webhooks/dispatch.h"

namespace commands {

inline constexpr std::string_view kNoKeystore = "Key store not available";

// The body as a dispatcher entry whose exceptions become the call's error text.
shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&));
shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&));

// The tenant's data key; "Key store not available" when the state has no key store.
kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id);

// Dispatches `event` with its encoded `data` to the tenant's webhooks, after the producer's
// writes; nothing without a webhook client or key store. Its outcome never reaches the answer.
// The producer waits for the deliveries while at most kWaitingProducers producers wait and no
// event is queued; past them the event waits on the webhook lane, in the order it came, within
// the lane's event bytes (its data and kQueuedEventOverhead), and the producer answers at once.
// An event the lane cannot take, or still holds when it stops, is recorded as a failed delivery
// on each subscribed webhook. A stalled receiver so holds at most kWaitingProducers command
// workers and the webhook lane's threads.
inline constexpr int kWaitingProducers = 2;
inline constexpr std::size_t kQueuedEventOverhead = 512;
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data);

}  // namespace commands
