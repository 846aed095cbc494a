// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook announcement after a
// producer's writes. Safe from any worker thread.
#pragma once

#include <chrono>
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

// The event a producer owes from before its write until it announces it. An exit that comes
// meanwhile lets its announcement begin until end_owed_events' bound, then records it lost:
// each webhook of its tenant that subscribes to it reads "failed", with a line. Dropped
// unannounced (the write was not made), it is no longer owed. Thread-safe.
class OwedEvent {
 public:
  static OwedEvent owe(std::string tenant_id, webhooks::WebhookEvent event);
  OwedEvent(OwedEvent&&) = default;
  OwedEvent& operator=(OwedEvent&&) = delete;
  ~OwedEvent();

  // announce() of the event (owed until it returns); nothing when the exit already recorded
  // it lost.
  void announce(shell::App& app, const AppState& state, const codec::Json& data);
  void announce(shell::App& app, const AppState& state, codec::JsonText data);

  struct Record;

 private:
  explicit OwedEvent(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void settle();
  std::shared_ptr<Record> record_;
};

// At the exit: waits until the announcement of every owed event has begun or `until` passed;
// the events still owed and not being announced are then recorded lost (their marks are made
// for the close until `marked_by`, recorded at once after it).
void end_owed_events(shell::App& app, std::chrono::steady_clock::time_point until,
                     std::chrono::steady_clock::time_point marked_by);
// After the close: waits until the lost events' marks were made (recorded at once when the
// close came first) or `marked_by` passed, then until the announcements still under way ended
// (one the close overtook records its refusal) or `announced_by` passed.
void wait_after_close(std::chrono::steady_clock::time_point announced_by,
                      std::chrono::steady_clock::time_point marked_by);

// Announces `event` with its encoded `data` to the tenant's webhooks after the producer's
// writes (webhooks/deliveries.h), made now; nothing without a webhook client or key store. Its
// outcome never reaches the answer.
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data);
// The same with the data record already written as text (a large one, held once).
void announce(shell::App& app, const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              codec::JsonText data);

}  // namespace commands
