// The enrichment request of one lead: its body, the request classified into an outcome, and the
// ids a run marks. Shared by the single, sequential and parallel commands; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/web_function.h"
#include "runs/classify.h"
#include "runs/engine.h"

namespace enrichment {

struct EnrichmentWorkItem {
  std::string claimed_lead_id;
  std::string name;
  std::string state;
  std::string zip;
  std::string provider;
  std::int64_t lead_id = 0;
  std::int64_t defendant_id = 0;
};

struct EnrichmentOutcome {
  enum class Kind : std::uint8_t { Success, NoMatch, Failed, Skipped };
  Kind kind = Kind::Failed;
  std::string message;            // Failed: what went wrong; Skipped: the reason
  std::uint16_t status_code = 0;  // Failed: the HTTP status, 0 when no answer arrived
  bool retryable = false;         // Failed: may pass later; such a lead is neither marked nor charged

  static EnrichmentOutcome success() { return {Kind::Success, {}, 0, false}; }
  static EnrichmentOutcome no_match() { return {Kind::NoMatch, {}, 0, false}; }
  static EnrichmentOutcome failed(std::string message, std::uint16_t status, bool retryable) {
    return {Kind::Failed, std::move(message), status, retryable};
  }
  static EnrichmentOutcome failed(runs::Failure f) { return failed(std::move(f.message), f.status_code, f.retryable); }
  static EnrichmentOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason), 0, false}; }

  bool answered() const { return kind == Kind::Success || kind == Kind::NoMatch; }
  // The lead is done with: marked enriched and charged one unit.
  bool is_final() const { return answered() || (kind == Kind::Failed && !retryable); }
};

using EnrichmentRecord = runs::Record<EnrichmentWorkItem, EnrichmentOutcome>;

// {"api_key","defendant_id","name","provider","state","zip"} in this order, compact.
std::string enrichment_request_body(std::string_view api_key, const EnrichmentWorkItem& item);

// One request, classified as runs::classify does; an unreadable 2xx reply is final.
EnrichmentOutcome attempt_enrichment(const web_function::Client& client, const std::string& url,
                                     const std::string& api_key, const EnrichmentWorkItem& item);

// Claimed-lead ids of the final records, in order.
std::vector<std::string> collect_result_ids(const std::vector<EnrichmentRecord>& records);

}  // namespace enrichment
