/*
 * Turns a tenant's settings row into a provider, and a StorageError into text for answers and
 * logs. Callers get the shared provider from make_provider before they ask the store for anything.
 * The text functions then work on the errors that come back: log_store_failure prints what
 * log_text builds, while debug_text reads only the kind and the detail and leaves the cause out.
 */
#include "storage/backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/providers/kestrelvane.h"

namespace storage {

bool is_default_folder_name(std::string_view name) {
  return std::find(kDefaultFolders.begin(), kDefaultFolders.end(), name) != kDefaultFolders.end();
}

StorageResult<Provider> make_provider(const records::TenantStorageSettings& settings) {
  // Whatever kind passes this check gets the hosted provider below, so a new kind needs its own
  // branch there before not_implemented_text stops refusing it.
  if (auto missing = core::not_implemented_text(settings.provider))
    return std::unexpected(StorageError::config_error(std::string(*missing)));
  return Provider(TRY(providers::HostedStorageProvider::create(settings.tenant_id)));
}

std::string debug_text(const StorageError& e) {
  std::string_view name;
  // There is no default case: a kind added to the enum without a case here would leave the name
  // empty.
  switch (e.kind) {
    case StorageError::Kind::Busy:
    case StorageError::Kind::Unreachable: return e.text();
    case StorageError::Kind::AlreadyExists: name = "AlreadyExists"; break;
    case StorageError::Kind::ConfigError: name = "ConfigError"; break;
    case StorageError::Kind::NotFound: name = "NotFound"; break;
    case StorageError::Kind::PermissionDenied: name = "PermissionDenied"; break;
    case StorageError::Kind::ApiError: name = "ApiError"; break;
    case StorageError::Kind::InvalidPath: name = "InvalidPath"; break;
    case StorageError::Kind::CannotDeleteDefault: name = "CannotDeleteDefault"; break;
  }
  std::string out(name);
  out += "(\"";
  // A NotFound with the detail a"b comes out as NotFound("a\"b"); bytes without a case, UTF-8
  // included, pass unchanged.
  for (char c : e.detail) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\")";
  return out;
}

std::string log_text(const StorageError& e) {
  return e.cause.empty() ? e.user_message() : fmt::format("{} ({})", e.user_message(), e.cause);
}

void log_store_failure(std::string_view command, const StorageError& e) {
  if (!e.cause.empty()) fmt::print(stderr, "[storage] {}: {}\n", command, log_text(e));
}

}  // namespace storage
