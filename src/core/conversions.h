// Stored texts of the shared enumerations (readers lower-case fully, never trim, and map
// unlisted texts to a fallback), storage size texts, and JSON texts for database columns.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace core {

enum class UserRole : std::uint8_t { Admin, Member, Viewer };
// "admin" and "viewer" in any letter case; every other text is member.
UserRole role_from_str(std::string_view text);
std::string_view as_str(UserRole role);

enum class EmailProvider : std::uint8_t { None, Mailgun, Sendgrid, GoogleSmtp, CustomSmtp };
// Also reads "googlesmtp" and "customsmtp"; every unlisted text is none.
EmailProvider email_provider_from_str(std::string_view text);
std::string_view as_str(EmailProvider provider);

// Hosted is the built-in storage and the default.
enum class StorageProvider : std::uint8_t { Hosted, S3, Gcs, Spaces, Nextcloud, Owncloud, Ftp };
// Every text but "s3", "gcs", "spaces", "nextcloud", "owncloud" and "ftp" is the hosted storage.
StorageProvider storage_provider_from_str(std::string_view text);
std::string_view as_str(StorageProvider provider);
// The failure text of a provider that has no implementation ("S3 provider not yet
// implemented"); nothing for the hosted storage.
std::optional<std::string_view> not_implemented_text(StorageProvider provider);

// "500 B", "1.5 KB", "1.0 MB", "5.0 GB" (units of 1024, one decimal; negatives in bytes).
std::string format_byte_size(std::int64_t bytes);

// Compact JSON text of a value, or the writer's error text.
kv::Result<std::string> to_json_text(const nlohmann::ordered_json& value);

namespace detail {
template <class T, class Json>
using dependent_t = Json;
}

// Compact JSON text of a record or list in its JSON form. Needs the record's JSON writer
// (and so codec/json.h) where it is called.
template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>)
kv::Result<std::string> to_json_text(const T& value) {
  try {
    return to_json_text(detail::dependent_t<T, nlohmann::ordered_json>(value));
  } catch (const std::exception& e) {
    return kv::fail(e.what());
  }
}

}  // namespace core
