// Error types shared by the storage, AI and e-mail features, with the texts each renders.
// `text()` is the display text (what kv::Error takes); storage commands answer with
// `StorageError::user_message()` instead. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace core {

// The sentences a storage failure answers when the store refused for load or never answered.
inline constexpr std::string_view kStoreBusy = "The storage service is busy; please try again.";
inline constexpr std::string_view kStoreUnreachable = "The storage service could not be reached; please try again later.";

// Failures of the cloud storage providers and paths. Each carries one detail text (for
// AlreadyExists the name taken; for Busy and Unreachable the transport's text, never shown).
struct StorageError {
  enum class Kind : std::uint8_t {
    ConfigError,
    NotFound,
    PermissionDenied,
    ApiError,
    InvalidPath,
    CannotDeleteDefault,
    AlreadyExists,
    Busy,
    Unreachable,
  };
  Kind kind = Kind::ApiError;
  std::string detail;
  // Set by an upload whose object was stored before a later step (usage, link) failed.
  bool object_stored = false;
  // Set by a store request that changes the area and failed after it was sent without a whole
  // answer (a time-out, a connection lost): the change may have been made. Also set by a move
  // whose copy was made and whose source stays: the area holds more than was counted.
  bool outcome_unknown = false;
  // What the store answered behind a failure of one of its requests ("ServiceError(HTTP 403
  // AccessDenied)"), for the log only: no text of the error includes it.
  std::string cause{};

  static StorageError config_error(std::string d) { return {Kind::ConfigError, std::move(d)}; }
  static StorageError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static StorageError permission_denied(std::string d) { return {Kind::PermissionDenied, std::move(d)}; }
  static StorageError api_error(std::string d) { return {Kind::ApiError, std::move(d)}; }
  static StorageError invalid_path(std::string d) { return {Kind::InvalidPath, std::move(d)}; }
  static StorageError cannot_delete_default(std::string d) { return {Kind::CannotDeleteDefault, std::move(d)}; }
  static StorageError already_exists(std::string name) { return {Kind::AlreadyExists, std::move(name)}; }
  static StorageError busy(std::string d) { return {Kind::Busy, std::move(d)}; }
  static StorageError unreachable(std::string d) { return {Kind::Unreachable, std::move(d)}; }

  // Display text, for embedding in a longer message ("Not found: x").
  std::string text() const;
  // A storage command's error text ("File not found: x", "Storage error: x").
  std::string user_message() const;

  bool operator==(const StorageError&) const = default;
};

// Failures of the chat-completions client, letters and gender prediction.
struct AiError {
  enum class Kind : std::uint8_t { ConfigError, RequestError, ApiError, EmptyResponse, DatabaseError, InvalidPrompt };
  Kind kind = Kind::ApiError;
  std::string detail;  // empty for EmptyResponse

  static AiError config_error(std::string d) { return {Kind::ConfigError, std::move(d)}; }
  static AiError request_error(std::string d) { return {Kind::RequestError, std::move(d)}; }
  static AiError api_error(std::string d) { return {Kind::ApiError, std::move(d)}; }
  static AiError empty_response() { return {Kind::EmptyResponse, {}}; }
  static AiError database_error(std::string d) { return {Kind::DatabaseError, std::move(d)}; }
  static AiError invalid_prompt(std::string d) { return {Kind::InvalidPrompt, std::move(d)}; }

  std::string text() const;

  bool operator==(const AiError&) const = default;
};

// Failures of sending one e-mail with a tenant's settings. The named constructors below
// are the conversions applied where a library call fails; library texts are kept as given.
struct EmailError {
  enum class Kind : std::uint8_t { NotConfigured, Smtp, MessageBuild, InvalidAddress };
  Kind kind = Kind::Smtp;
  std::string detail;

  // `what` is the sender's own check text, such as "SMTP host not configured".
  static EmailError not_configured(std::string what) { return {Kind::NotConfigured, std::move(what)}; }
  static EmailError invalid_from_address(std::string_view parser_text);
  static EmailError invalid_to_address(std::string_view parser_text);
  static EmailError tls(std::string_view tls_text);
  static EmailError smtp_relay(std::string_view client_text);
  static EmailError mailgun_relay(std::string_view client_text);
  static EmailError sendgrid_relay(std::string_view client_text);
  static EmailError send_failed(std::string client_text) { return {Kind::Smtp, std::move(client_text)}; }
  static EmailError message_build(std::string builder_text) { return {Kind::MessageBuild, std::move(builder_text)}; }

  std::string text() const;

  bool operator==(const EmailError&) const = default;
};

inline constexpr std::string_view kTenantNotFound = "Tenant not found";
inline constexpr std::string_view kNoTestAddress = "No email address to send test to";

// The looked-up tenant row, or "Tenant not found" when the lookup found none.
template <class T>
kv::Result<T> require_tenant(std::optional<T> found) {
  if (!found) return kv::fail(std::string(kTenantNotFound));
  return std::move(*found);
}

// The address an e-mail test goes to: the one asked for, else the settings' from address,
// else "No email address to send test to".
kv::Result<std::string> test_recipient(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& from_email);

}  // namespace core
