// What a role may do with a path of the tenant's area, by its top folder: a pure function of
// (path, user id, role), the check of one action, and the filter of a listing. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "core/conversions.h"
#include "storage/backend.h"

namespace storage {

struct PathPermissions {
  bool read = false;
  bool write = false;
  bool remove = false;  // the "delete" bit
  bool operator==(const PathPermissions&) const = default;
};

PathPermissions path_permissions(std::string_view path, std::string_view user_id, core::UserRole role);

// The permissions when the action's bit is set; otherwise, and for an action outside "read",
// "list", "download", "write", "upload", "create", "delete", PermissionDenied
// "User does not have {action} permission for {normalised path}".
StorageResult<PathPermissions> check_path_permission(std::string_view path, std::string_view user_id,
                                                     core::UserRole role, std::string_view action);

// Drops, in place and keeping the order, every entry whose path the user may not read.
void retain_readable_entries(std::vector<records::StorageEntry>& entries, std::string_view user_id,
                             core::UserRole role);

}  // namespace storage
