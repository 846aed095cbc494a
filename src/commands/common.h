// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook announcement after a
// producer's writes. Safe from any worker thread.
#pragma once

#include <chrono>
#include <cstddef>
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
// Each subscribed webhook's delivery waits on the webhook lane behind that webhook's earlier
// events (at most one in flight per webhook, the webhooks taking turns), within its tenant's
// share of the lane's event bytes (its body and kQueuedEventOverhead); the envelope keeps the
// time the event happened. The producer waits for its own deliveries, at most kProducerWait,
// while at most kWaitingProducers producers wait and no event is queued; past them it answers
// at once. A delivery the lane has no room for keeps its place in its webhook's order as a
// mark that records a failed delivery when reached; one still queued when the lane's events
// close is recorded as a failed delivery, or logged as not recorded.
inline constexpr int kWaitingProducers = 2;
inline constexpr std::chrono::seconds kProducerWait{30};
inline constexpr std::size_t kQueuedEventOverhead = 512;
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data);

}  // namespace commands
