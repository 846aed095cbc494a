/*
 * Translates enumerations to and from their stored texts, and renders byte sizes and JSON. Each
 * reader lower-cases its input once, compares it with the known texts and ends in a fallback, so
 * reading cannot fail. Each as_str gives the one text that its reader maps back to the same value,
 * and the two must be changed together.
 */
#include "core/conversions.h"

#include <fmt/format.h>

#include "codec/json.h"
#include "core/unicode.h"

namespace core {

// Unknown text never yields Admin: "ADMIN" does, but " admin" with a leading blank falls through
// to Member.
UserRole role_from_str(std::string_view text) {
  const std::string t = lower_text(text);
  if (t == "admin") return UserRole::Admin;
  if (t == "viewer") return UserRole::Viewer;
  return UserRole::Member;
}

std::string_view as_str(UserRole role) {
  switch (role) {
    case UserRole::Admin: return "admin";
    case UserRole::Member: return "member";
    case UserRole::Viewer: return "viewer";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number; it gives the
  // same role as the reader's fallback.
  return "member";
}

EmailProvider email_provider_from_str(std::string_view text) {
  const std::string t = lower_text(text);
  if (t == "mailgun") return EmailProvider::Mailgun;
  if (t == "sendgrid") return EmailProvider::Sendgrid;
  // Both spellings are read but only the one with the underscore is written, so "GoogleSMTP" read
  // and stored again becomes "google_smtp".
  if (t == "google_smtp" || t == "googlesmtp") return EmailProvider::GoogleSmtp;
  if (t == "custom_smtp" || t == "customsmtp") return EmailProvider::CustomSmtp;
  return EmailProvider::None;
}

std::string_view as_str(EmailProvider provider) {
  switch (provider) {
    case EmailProvider::None: return "none";
    case EmailProvider::Mailgun: return "mailgun";
    case EmailProvider::Sendgrid: return "sendgrid";
    case EmailProvider::GoogleSmtp: return "google_smtp";
    case EmailProvider::CustomSmtp: return "custom_smtp";
  }
  return "none";
}

StorageProvider storage_provider_from_str(std::string_view text) {
  const std::string t = lower_text(text);
  if (t == "s3") return StorageProvider::S3;
  if (t == "gcs") return StorageProvider::Gcs;
  if (t == "spaces") return StorageProvider::Spaces;
  if (t == "nextcloud") return StorageProvider::Nextcloud;
  if (t == "owncloud") return StorageProvider::Owncloud;
  if (t == "ftp") return StorageProvider::Ftp;
  // The hosted storage's own text has no test above and arrives here like any unknown text. A new
  // provider needs its line above, or its stored text would read back as Hosted.
  return StorageProvider::Hosted;
}

std::string_view as_str(StorageProvider provider) {
  switch (provider) {
    case StorageProvider::Hosted: return "kestrelvane";
    case StorageProvider::S3: return "s3";
    case StorageProvider::Gcs: return "gcs";
    case StorageProvider::Spaces: return "spaces";
    case StorageProvider::Nextcloud: return "nextcloud";
    case StorageProvider::Owncloud: return "owncloud";
    case StorageProvider::Ftp: return "ftp";
  }
  return "kestrelvane";
}

std::optional<std::string_view> not_implemented_text(StorageProvider provider) {
  switch (provider) {
    case StorageProvider::Hosted: return std::nullopt;
    case StorageProvider::S3: return "S3 provider not yet implemented";
    case StorageProvider::Gcs: return "GCS provider not yet implemented";
    case StorageProvider::Spaces: return "Custom Spaces provider not yet implemented";
    case StorageProvider::Nextcloud: return "Nextcloud provider not yet implemented";
    case StorageProvider::Owncloud: return "OwnCloud provider not yet implemented";
    case StorageProvider::Ftp: return "FTP provider not yet implemented";
  }
  return std::nullopt;
}

// The unit is chosen before rounding, so 1536 gives "1.5 KB" but 1048575, one byte short of a
// megabyte, gives "1024.0 KB". Nothing goes above GB: 2048 GB stays "2048.0 GB".
std::string format_byte_size(std::int64_t bytes) {
  constexpr std::int64_t kKb = 1024;
  constexpr std::int64_t kMb = kKb * 1024;
  constexpr std::int64_t kGb = kMb * 1024;
  const double n = static_cast<double>(bytes);
  if (bytes < kKb) return fmt::format("{} B", bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", n / kKb);
  if (bytes < kGb) return fmt::format("{:.1f} MB", n / kMb);
  return fmt::format("{:.1f} GB", n / kGb);
}

// An exception from the writer becomes a failed result here, so callers need only check the
// result. The template overload in the header also ends in this one.
kv::Result<std::string> to_json_text(const nlohmann::ordered_json& value) {
  try {
    return codec::dump(value);
  } catch (const std::exception& e) {
    return kv::fail(e.what());
  }
}

}  // namespace core
