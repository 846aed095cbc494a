// The webhook events owed now, one registry for the process: a command that may make an event
// owes it from its start until the deliveries take it (queued, waiting for its webhooks' read,
// or found to have no webhook) or the command drops it (it made nothing). The exit closes the
// registry (a command that begins after that is refused before its first write), waits for the
// events owed to be handed over, and takes those still owed as lost: a command writes only
// while its event is not lost, so a lost event's command writes nothing after the exit took it,
// and only the events whose command began to write are reported lost. Thread-safe; the
// deliveries call `hand` under their own lock, so this registry's lock is taken after theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webhooks/dispatch.h"

namespace webhooks {

// One owed event; its fields are guarded by the registry.
struct OwedEvent {
  enum class State { owed, handed, lost };
  WebhookEvent event;
  std::string tenant_id;  // empty until its command's guard named the organisation
  State state = State::owed;
  bool writing = false;  // its command began to write
};

// An event the exit took as lost, of an organisation known by then.
struct LostEvent {
  std::string tenant_id;
  WebhookEvent event;
};

class OwedEvents {
 public:
  // The process's registry.
  static OwedEvents& process();

  // A new owed event; nullptr once the exit began.
  std::shared_ptr<OwedEvent> owe(WebhookEvent event);
  // Names its organisation.
  void bind(OwedEvent& owed, std::string tenant_id);
  // Its command is about to write (again): false when the exit took it as lost (the command
  // writes nothing then); from the first true on, its loss at the exit is reported.
  bool write(OwedEvent& owed);
  // The deliveries take it: false when the exit took it as lost first.
  bool hand(OwedEvent& owed);
  // No longer owed: its command made no event (nothing when it was handed over or lost).
  void drop(const std::shared_ptr<OwedEvent>& owed);

  // The exit: refuses new events from now on, waits until every owed event was handed over or
  // `until` passed, and takes those still owed then as lost; returns those whose command began
  // to write (the others' commands write nothing, and their webhooks are left as they were).
  std::vector<LostEvent> end(std::chrono::steady_clock::time_point until);

 private:
  std::mutex m_;
  std::condition_variable settled_;
  std::list<std::shared_ptr<OwedEvent>> owed_;
  bool ended_ = false;
};

}  // namespace webhooks
