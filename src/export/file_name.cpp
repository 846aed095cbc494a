/*
 * Vets a proposed export file name and hands back a trimmed copy, or the first reason to refuse
 * it; the checks run on the trimmed view, so surrounding blanks count neither as content nor
 * towards the length.
 */
#include "export/file_name.h"

#include "core/unicode.h"

namespace exports {

kv::Result<std::string, core::StorageError> validate_export_filename(std::string_view file_name) {
  using core::StorageError;
  const std::string_view name = core::trim_unicode_space(file_name);
  if (name.empty()) return std::unexpected(StorageError::invalid_path("Filename cannot be empty"));
  // The ".." test matches anywhere, so "a..b.csv" is refused as well as "../x".
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::unexpected(StorageError::invalid_path("Filename cannot contain path separators"));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(StorageError::invalid_path("Filename cannot contain null bytes"));
  std::size_t chars = 0;
  // Steps by decoded character, not byte: 200 two-byte letters (400 bytes) count as 200 and pass.
  for (std::size_t i = 0; i < name.size(); i += core::decode_utf8_at(name, i).size) ++chars;
  if (chars > 255) return std::unexpected(StorageError::invalid_path("Filename too long (max 255 characters)"));
  return std::string(name);
}

}  // namespace exports
