// The address-validation web function: its endpoint from the settings, the request body and
// one request classified into an outcome. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/web_function.h"
#include "runs/classify.h"

namespace validation {

struct ValidationWorkItem {
  std::string claimed_lead_id;
  std::optional<std::int64_t> person_id;
  std::string street;
  std::string city;
  std::string state;
  std::string zip;
};

struct ValidationOutcome {
  enum class Kind : std::uint8_t { Deliverable, DeliverableNeedsUnit, Undeliverable, Failed, Skipped };
  Kind kind = Kind::Failed;
  std::string message;            // Failed: what went wrong; Skipped: the reason
  std::uint16_t status_code = 0;  // Failed: the HTTP status, 0 when no answer arrived
  bool retryable = false;         // Failed: not final; the lead is not marked validated

  static ValidationOutcome failed(runs::Failure f) {
    return {Kind::Failed, std::move(f.message), f.status_code, f.retryable};
  }

  bool answered() const {
    return kind == Kind::Deliverable || kind == Kind::DeliverableNeedsUnit || kind == Kind::Undeliverable;
  }
  bool is_final() const { return answered() || (kind == Kind::Failed && !retryable); }
  // The attempt reached the service (charged one unit).
  bool reached_service() const { return kind != Kind::Skipped && !(kind == Kind::Failed && status_code == 0); }
};

using web_function::Endpoint;

// VALIDATION_API_URL and ENRICHMENT_API_KEY, each required and non-empty, the URL https (http
// only to a loopback host).
kv::Result<Endpoint> validation_endpoint();

// {"api_key","city","person_id" (number or null),"state","street","zip"} in this order, compact.
std::string validation_request_body(std::string_view api_key, const ValidationWorkItem& item);

// One request, classified as runs::classify does; an unreadable 2xx reply is final.
ValidationOutcome attempt_validation(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const ValidationWorkItem& item);

}  // namespace validation
