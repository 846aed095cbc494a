// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook event a producer owes and
// announces. Safe from any worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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

// The event a producer owes from the start of its command (before its first read) until the
// deliveries take it (webhooks/owed.h): an exit that comes meanwhile waits for its hand-over,
// then takes it as lost, and the close records each webhook of its tenant that subscribes to
// it "failed", with a line. Dropped unannounced (the write was not made), it is no longer owed.
// One command's own; the registry it is in is thread-safe.
class OwedEvent {
 public:
  // Owed from now; refused with kStopping once the exit began, before the command wrote.
  static kv::Result<OwedEvent> owe(webhooks::WebhookEvent event);
  OwedEvent(OwedEvent&&) = default;
  OwedEvent& operator=(OwedEvent&&) = delete;
  ~OwedEvent();

  // Names its organisation, after the command's guard; refused with kStopping when the exit took
  // it as lost meanwhile (so the command writes nothing).
  kv::Result<void> of(std::string tenant_id);
  // Whether an enabled webhook of its organisation subscribes to it, from one read of the
  // webhooks that its announcement then uses (true when the read failed: the announcement reads
  // again).
  bool subscribed(shell::App& app, const AppState& state);
  // Hands the event to the deliveries (owed until they take it); nothing when the exit already
  // took it as lost.
  void announce(shell::App& app, const AppState& state, const codec::Json& data);
  void announce(shell::App& app, const AppState& state, codec::JsonText data);

 private:
  explicit OwedEvent(std::shared_ptr<webhooks::OwedEvent> owed) : owed_(std::move(owed)) {}
  std::shared_ptr<webhooks::OwedEvent> owed_;
  std::string tenant_id_;
  std::optional<bool> subscribed_;
  std::optional<webhooks::Deliveries::Subscribers> read_;
};

// A producer's answer when the application began to stop before it wrote.
inline constexpr std::string_view kStopping = "The application is stopping; please try again once it has restarted.";

}  // namespace commands
