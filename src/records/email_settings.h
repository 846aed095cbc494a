// A tenant's outgoing e-mail settings, their JSON form and the configured check. Plain data;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json.h"
#include "core/conversions.h"

namespace records {

struct EmailSettings {
  core::EmailProvider provider = core::EmailProvider::None;
  bool enabled = false;
  std::optional<std::string> smtp_host;
  std::optional<std::int32_t> smtp_port;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  bool smtp_use_tls = false;
  std::optional<std::string> api_key;
  std::optional<std::string> api_domain;
  std::optional<std::string> from_email;
  std::optional<std::string> from_name;
  std::optional<std::string> reply_to;
  std::optional<std::string> updated_at;

  // Enabled, a provider chosen and that provider's fields present (secrets in plain text).
  bool is_configured() const;
};

codec::Json encode(const EmailSettings& settings);

}  // namespace records

template <>
struct codec::Decode<records::EmailSettings> {
  static kv::Result<records::EmailSettings, std::string> from(const codec::Value& v);
};
