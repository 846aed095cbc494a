// The first steps every storage command shares: the caller, the path check and permission, the
// settings row and the provider, each failure as the command's error text. Safe from any
// worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "auth/guard.h"
#include "records/storage.h"
#include "shell/dispatcher.h"
#include "storage/backend.h"

namespace commands::storage_access {

inline constexpr std::string_view kNotEnabled = "Storage not enabled";
inline constexpr std::string_view kDisabled = "Storage is disabled";
inline constexpr std::string_view kNoFolderRename = "Folders cannot be renamed";
inline constexpr std::string_view kPartlyDeleted = "Part of the folder was deleted before the deletion stopped: ";

struct Caller {
  std::shared_ptr<AppState> state;
  guard::SessionUser user;
  std::string command;  // the command's name, for the log
};

// A storage failure as the text the front end reads ("File not found: x", "Storage error: x");
// what the store answered behind it goes to the log after the command's name.
inline std::unexpected<kv::Error> refused(const Caller& c, const storage::StorageError& e) {
  storage::log_store_failure(c.command, e);
  return kv::fail(e.user_message());
}
template <class T>
kv::Result<T> answer(const Caller& c, storage::StorageResult<T> r) {
  if (!r) return refused(c, r.error());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The state and the signed-in user ("Not authenticated").
kv::Result<Caller> caller(shell::Invocation& in);
// The path check, then the permission for `action` on the checked path.
kv::Result<void> permit(const Caller& c, std::string_view path, std::string_view action);
// The tenant's settings row; "Storage not enabled" without one.
kv::Result<records::TenantStorageSettings> settings(const Caller& c);
kv::Result<storage::Provider> provider(const Caller& c, const records::TenantStorageSettings& row);

}  // namespace commands::storage_access
