// The shared application state, built once at start-up and never replaced, and the
// start-up status that get_backend_status reports. Members with changing parts keep
// their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/session.h"
#include "codec/json.h"
#include "db/app_db/mod.h"
#include "db/gender_db.h"
#include "db/leads_db/mod.h"
#include "keystore/keystore.h"
#include "webhooks/dispatcher.h"

struct AppState {
  db::app_db::AppDatabase app_db;
  db::leads_db::LeadsDatabase leads_db;
  std::shared_ptr<db::GenderDatabase> gender_db;
  std::shared_ptr<keystore::Keystore> keystore;
  std::shared_ptr<webhooks::WebhookDispatcher> webhook_client;
  std::shared_ptr<auth::AuthManager> auth;
};

class BackendStatus {
 public:
  enum Phase : std::uint8_t { Initializing = 0, Ready = 1, Failed = 2 };

  void set_ready() { phase_.exchange(Ready); }
  bool ready() const { return phase_.load() == Ready; }
  void set_failed(std::string error) {
    {
      std::lock_guard lock(m_);
      error_ = std::move(error);
    }
    phase_.exchange(Failed);
  }
  // {"status": "initializing" | "ready" | "failed", "error": text or null}
  codec::Json status_text() const;
  // Once a restart is under way this process no longer reports a status: an answer a page
  // gets after its restart request was accepted is then always the new process's. Answers
  // whether one was under way already.
  bool set_restarting() { return restarting_.exchange(true); }
  bool restarting() const { return restarting_.load(); }

 private:
  std::atomic<std::uint8_t> phase_{Initializing};
  std::atomic<bool> restarting_{false};
  mutable std::mutex m_;
  std::optional<std::string> error_;
};
