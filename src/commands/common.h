// Steps the command modules share: the exception fence of a command body, the tenant-key
// lookup of the commands that open stored secrets, and the webhook event a producer owes and
// announces. Safe from any worker thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A producer's step for its webhook event, from the start of its command (before its first
// read) until the deliveries take the event (webhooks/owed.h): an exit that comes meanwhile
// waits for its hand-over, then takes it as lost. The command asks before each write; once the
// exit took the event, it writes nothing more, and the close records each webhook of its tenant
// that subscribes to it "failed", with a line, only when the command had begun to write (one
// that wrote nothing leaves its webhooks as they were). Dropped unannounced (the write was not
// made), it is no longer owed. One command's own; the registry it is in is thread-safe.
class ProducerStep {
 public:
  // Owed from now; refused with kStopping once the exit began, before the command wrote.
  static kv::Result<ProducerStep> owe(webhooks::WebhookEvent event);
  ProducerStep(ProducerStep&&) = default;
  ProducerStep& operator=(ProducerStep&&) = delete;
  ~ProducerStep();

  // Names its organisation, after the command's guard.
  void of(std::string tenant_id);
  // Before each write of the command (after of()): refused with kStopping when the exit took the
  // event as lost, so that the command writes nothing after that.
  kv::Result<void> writes();
  // Runs `write` (a DbResult<T>), whose failure may hide a write made all the same (the
  // connection broke once its statement went). Then, once the lost connection's server process
  // has ended (asked to end, so that its statement cannot still take effect), `made()` (a
  // DbResult<std::optional<T>>) reads whether it stands; while the database does not answer,
  // both are tried again until kReadBackTime after the write's failure. Made: its value, and the
  // command goes on; not made: the write's failure; when no read answered in time: the write's
  // failure, and the event is announced lost (each subscribed webhook of its organisation reads
  // "failed", with a line).
  template <class T, class Write, class Made>
  kv::Result<T> settle(shell::App& app, const AppState& state, Write write, Made made) {
    std::optional<db::app_db::DbResult<T>> written;
    std::vector<int> lost;
    const bool may_have_written = watched([&] { written.emplace(write()); }, lost);
    if (*written) return std::move(**written);
    if (!may_have_written) return std::unexpected(kv::Error(written->error()));
    std::optional<db::app_db::DbResult<std::optional<T>>> read;
    const auto unread = read_back(state, lost, [&]() -> std::optional<std::string> {
      read.emplace(made());
      if (*read) return std::nullopt;
      return read->error().text();
    });
    if (!unread && **read) return std::move(***read);
    if (unread) announce_lost(app, state, *unread);
    return std::unexpected(kv::Error(written->error()));
  }
  // Whether an enabled webhook of its organisation subscribes to it, from one read of the
  // webhooks that its announcement then uses (true when the read failed: the announcement reads
  // again).
  bool subscribed(shell::App& app, const AppState& state);
  // Hands the event to the deliveries (owed until they take it); nothing when the exit already
  // took it as lost.
  void announce(shell::App& app, const AppState& state, const codec::Json& data);
  void announce(shell::App& app, const AppState& state, codec::JsonText data);

 private:
  explicit ProducerStep(std::shared_ptr<webhooks::OwedEvent> owed) : owed_(std::move(owed)) {}
  // Runs `write`: true when a step of it changed stored data or may have (core/write_watch.h);
  // `lost` gets the server process of each connection that broke during one of its statements.
  static bool watched(const std::function<void()>& write, std::vector<int>& lost);
  // Once the processes `lost` have ended, runs `read` (nothing when it answered, else why not)
  // until it answers, again after a pause while the database does not answer, until
  // kReadBackTime has passed: nothing once it answered, else the last reason it did not.
  static std::optional<std::string> read_back(const AppState& state, const std::vector<int>& lost,
                                              const std::function<std::optional<std::string>()>& read);
  // Whether the write stands is not known (`why` the read's failure).
  void announce_lost(shell::App& app, const AppState& state, const std::string& why);
  std::shared_ptr<webhooks::OwedEvent> owed_;
  std::string tenant_id_;
  std::optional<bool> subscribed_;
  std::optional<webhooks::Deliveries::Subscribers> read_;
};

// How long a producer reads back a write whose answer was lost: as long as a statement of the
// command waits for a connection (the pool's acquire time-out).
inline constexpr std::chrono::milliseconds kReadBackTime{15'000};

// A producer's answer when the application began to stop before it wrote.
inline constexpr std::string_view kStopping = "The application is stopping; please try again once it has restarted.";

}  // namespace commands
