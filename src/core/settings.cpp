/*
 * Turns environment variables into the settings that callers use for outside services. Each
 * builder fills its struct through one shared lookup, and TRY leaves the builder at the first
 * failure, so a caller gets either a struct with its required fields set or an error text. The
 * order of the lookups therefore decides which missing setting is reported.
 */
#include "core/settings.h"

#include <cstdlib>

namespace core {
namespace {

kv::Result<std::string> required(std::string_view name) {
  if (auto value = env(name)) return std::move(*value);
  return kv::fail(std::string(name) + " not configured");
}

}  // namespace

std::optional<std::string> env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, so the name is copied
  // first.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

kv::Result<std::string> enrichment_api_url() { return required("ENRICHMENT_API_URL"); }

kv::Result<std::string> enrichment_api_key() { return required("ENRICHMENT_API_KEY"); }

kv::Result<ValidationServiceSettings> validation_service_settings() {
  ValidationServiceSettings s;
  s.api_key = TRY(enrichment_api_key());
  s.endpoint_url = TRY(required("VALIDATION_API_URL"));
  return s;
}

AiServiceSettings AiServiceSettings::with_second_model() const {
  AiServiceSettings copy = *this;
  if (!second_model.empty()) copy.model = second_model;
  return copy;
}

kv::Result<AiServiceSettings> ai_service_settings() {
  AiServiceSettings s;
  s.endpoint_url = TRY(required("AI_API_URL"));
  s.api_key = TRY(required("AI_API_KEY"));
  s.model = TRY(required("AI_MODEL"));
  // Letters do not need the gender model; gender prediction falls back to AI_MODEL without it.
  s.second_model = env("AI_SECOND_MODEL").value_or("");
  return s;
}

kv::Result<HostedStorageSettings> hosted_storage_settings(std::string_view tenant_id) {
  // The id becomes an object-key prefix: it must not reach outside its own folder.
  if (tenant_id.empty() || tenant_id.find_first_of("/\\") != std::string_view::npos || tenant_id == "." ||
      tenant_id == "..")
    return kv::fail("Invalid tenant id");
  auto access_key_id = env("SPACES_ACCESS_ID");
  auto secret_access_key = env("SPACES_SECRET_KEY");
  auto bucket = env("SPACES_BUCKET_NAME");
  // Checked as a group before the endpoint and region: with both the bucket and the endpoint
  // unset, the user sees the shared text and not "SPACES_ENDPOINT not configured".
  if (!access_key_id || !secret_access_key || !bucket) return kv::fail(std::string(kStorageAccountMissing));
  HostedStorageSettings s;
  s.endpoint = TRY(required("SPACES_ENDPOINT"));
  s.region = TRY(required("SPACES_REGION"));
  s.access_key_id = std::move(*access_key_id);
  s.secret_access_key = std::move(*secret_access_key);
  s.bucket = std::move(*bucket);
  s.key_prefix = "tenants/" + std::string(tenant_id);
  return s;
}

}  // namespace core
