// The checks every storage path and name passes before the permission check and the key
// mapping, and the normalised form the permission rules look at. Pure; thread-safe.
#pragma once

#include <string_view>

#include "storage/backend.h"

namespace storage {

// The path with every leading and trailing "/" removed.
std::string_view normalize(std::string_view path);

// InvalidPath for a "." or ".." segment, a backslash, a NUL or another control character.
StorageResult<void> check_path(std::string_view path);
// check_path, and a name (a rename's new name, an upload target) that is empty, names the root
// or ends with "/" is refused too.
StorageResult<void> check_name(std::string_view name);

}  // namespace storage
