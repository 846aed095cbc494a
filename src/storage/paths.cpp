/*
 * Trims and checks storage paths by their text alone, without asking the store. normalize returns
 * a view into the caller's string, which must outlive it.
 */
#include "storage/paths.h"

namespace storage {

std::string_view normalize(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

StorageResult<void> check_path(std::string_view path) {
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fail the test for c < 0x20.
  for (unsigned char c : path) {
    if (c == '\\') return std::unexpected(StorageError::invalid_path("Path cannot contain backslashes"));
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(StorageError::invalid_path("Path cannot contain control characters"));
  }
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash this takes all of rest, so the last segment is checked too: "a/../b"
    // is refused at "..", while "a..b" passes.
    const auto segment = rest.substr(0, slash);
    if (segment == "." || segment == "..")
      return std::unexpected(StorageError::invalid_path("Path cannot contain '.' or '..' segments"));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

StorageResult<void> check_name(std::string_view name) {
  TRY(check_path(name));
  if (normalize(name).empty()) return std::unexpected(StorageError::invalid_path("Name cannot be empty"));
  // The name is not empty here, so back() is valid.
  if (name.back() == '/') return std::unexpected(StorageError::invalid_path("Name cannot end with '/'"));
  return {};
}

}  // namespace storage
