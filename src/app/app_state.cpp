/*
 * Turns the atomic start-up phase into JSON, taking the lock only for the error text.
 */
#include "app/app_state.h"

codec::Json BackendStatus::status_text() const {
  codec::Json out = codec::Json::object();
  switch (phase_.load()) {
    case Ready:
      out["status"] = "ready";
      out["error"] = nullptr;
      break;
    // set_failed writes the text before the phase, so a reader seeing Failed finds it there.
    case Failed: {
      out["status"] = "failed";
      std::lock_guard lock(m_);
      out["error"] = error_ ? codec::Json(*error_) : codec::Json(nullptr);
      break;
    }
    default:
      out["status"] = "initializing";
      out["error"] = nullptr;
  }
  return out;
}
