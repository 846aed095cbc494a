/*
 * Renders the storage, AI and e-mail errors as texts, and builds the e-mail errors that wrap a
 * library's message. The kind picks a prefix and the detail follows it, except for a few kinds
 * with a fixed sentence. A wrapped e-mail error is prefixed twice, once when it is built and once
 * in text().
 */
#include "core/errors.h"

#include <fmt/format.h>

namespace core {

// Busy and Unreachable leave the detail out, so what the transport reported does not reach the
// reader of this text.
std::string StorageError::text() const {
  switch (kind) {
    case Kind::ConfigError: return fmt::format("Configuration error: {}", detail);
    case Kind::NotFound: return fmt::format("Not found: {}", detail);
    case Kind::PermissionDenied: return fmt::format("Permission denied: {}", detail);
    case Kind::ApiError: return fmt::format("API error: {}", detail);
    case Kind::InvalidPath: return fmt::format("Invalid path: {}", detail);
    case Kind::CannotDeleteDefault: return fmt::format("Cannot delete default folder: {}", detail);
    case Kind::AlreadyExists: return fmt::format("A file named {} already exists in this folder", detail);
    case Kind::Busy: return std::string(kStoreBusy);
    case Kind::Unreachable: return std::string(kStoreUnreachable);
  }
  // Reached only when kind holds none of the listed values; the bare detail is then the whole
  // text.
  return detail;
}

// Two kinds get their own wording: detail "a.pdf" under NotFound reads "File not found: a.pdf"
// here and "Not found: a.pdf" in text(). The rest fall through to text(), so a new kind needs a
// case there first.
std::string StorageError::user_message() const {
  switch (kind) {
    case Kind::NotFound: return fmt::format("File not found: {}", detail);
    case Kind::ApiError: return fmt::format("Storage error: {}", detail);
    default: return text();
  }
}

std::string AiError::text() const {
  switch (kind) {
    case Kind::ConfigError: return fmt::format("Configuration error: {}", detail);
    case Kind::RequestError: return fmt::format("Request error: {}", detail);
    case Kind::ApiError: return fmt::format("API error: {}", detail);
    case Kind::EmptyResponse: return "Empty response from AI";
    case Kind::DatabaseError: return fmt::format("Database error: {}", detail);
    case Kind::InvalidPrompt: return fmt::format("Invalid prompt: {}", detail);
  }
  return detail;
}

// The kind is shared with the recipient's variant, so only the detail tells them apart. For parser
// text x, text() gives "Invalid email address: Invalid from address: x".
EmailError EmailError::invalid_from_address(std::string_view parser_text) {
  return {Kind::InvalidAddress, fmt::format("Invalid from address: {}", parser_text)};
}
EmailError EmailError::invalid_to_address(std::string_view parser_text) {
  return {Kind::InvalidAddress, fmt::format("Invalid to address: {}", parser_text)};
}
// TLS and relay failures all take Kind::Smtp, so code that tests the kind cannot tell them apart;
// text() gives "SMTP error: TLS error: x".
EmailError EmailError::tls(std::string_view tls_text) {
  return {Kind::Smtp, fmt::format("TLS error: {}", tls_text)};
}
EmailError EmailError::smtp_relay(std::string_view client_text) {
  return {Kind::Smtp, fmt::format("SMTP relay error: {}", client_text)};
}
EmailError EmailError::mailgun_relay(std::string_view client_text) {
  return {Kind::Smtp, fmt::format("Mailgun relay error: {}", client_text)};
}
EmailError EmailError::sendgrid_relay(std::string_view client_text) {
  return {Kind::Smtp, fmt::format("SendGrid relay error: {}", client_text)};
}

std::string EmailError::text() const {
  switch (kind) {
    case Kind::NotConfigured: return fmt::format("Email not configured: {}", detail);
    case Kind::Smtp: return fmt::format("SMTP error: {}", detail);
    case Kind::MessageBuild: return fmt::format("Message building error: {}", detail);
    case Kind::InvalidAddress: return fmt::format("Invalid email address: {}", detail);
  }
  return detail;
}

// Only an absent value moves on to the next choice; a present but empty string is returned as it
// is.
kv::Result<std::string> test_recipient(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& from_email) {
  if (requested) return *requested;
  if (from_email) return *from_email;
  return kv::fail(std::string(kNoTestAddress));
}

}  // namespace core
