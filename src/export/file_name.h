// The check of an export's file name before it is stored in a tenant's "exports/" folder.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/result.h"

namespace exports {

// The name trimmed of white space, or InvalidPath "Filename cannot be empty", "Filename cannot
// contain path separators" (a "/", "\" or ".."), "Filename cannot contain null bytes", "Filename
// too long (max 255 characters)", checked in that order.
kv::Result<std::string, core::StorageError> validate_export_filename(std::string_view file_name);

}  // namespace exports
