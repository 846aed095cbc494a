// Outside-service settings read from the process environment each time they are asked for
// (never cached, no built-in values). Failure texts name the missing setting, never a value.
// Safe from any thread: the environment does not change after start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The value of an environment variable; an unset or empty one is nothing.
std::optional<std::string> env(std::string_view name);

// "ENRICHMENT_API_URL not configured" when unset.
kv::Result<std::string> enrichment_api_url();
// "ENRICHMENT_API_KEY not configured" when unset.
kv::Result<std::string> enrichment_api_key();

// The caller builds its own HTTP handle (library defaults, no time-out) per record.
struct ValidationServiceSettings {
  std::string endpoint_url;  // VALIDATION_API_URL
  std::string api_key;       // ENRICHMENT_API_KEY
};
// Checks the key first, then "VALIDATION_API_URL not configured".
kv::Result<ValidationServiceSettings> validation_service_settings();

struct AiServiceSettings {
  std::string endpoint_url;  // AI_API_URL
  std::string api_key;       // AI_API_KEY
  std::string model;         // AI_MODEL, for letters
  std::string second_model;  // AI_SECOND_MODEL, for gender prediction; empty when unset

  // A copy whose `model` is `second_model` (kept as `model` when no second model is set).
  AiServiceSettings with_second_model() const;
};
// "{SETTING} not configured" for the first missing of the URL, key and model, in field order;
// AI_SECOND_MODEL is optional.
kv::Result<AiServiceSettings> ai_service_settings();

inline constexpr std::string_view kStorageAccountMissing =
    "Missing SPACES_ACCESS_ID, SPACES_SECRET_KEY, or SPACES_BUCKET_NAME";

struct HostedStorageSettings {
  std::string endpoint;           // SPACES_ENDPOINT
  std::string access_key_id;      // SPACES_ACCESS_ID
  std::string secret_access_key;  // SPACES_SECRET_KEY
  std::string bucket;             // SPACES_BUCKET_NAME
  std::string region;             // SPACES_REGION
  std::string key_prefix;         // "tenants/" + tenant id, no trailing slash
};
// The hosted store for one tenant. A missing access id, secret or bucket fails with
// kStorageAccountMissing; a missing endpoint or region with "{SETTING} not configured"; an
// empty tenant id, or one with a slash or backslash, with "Invalid tenant id".
kv::Result<HostedStorageSettings> hosted_storage_settings(std::string_view tenant_id);

}  // namespace core
