/*
 * Decides access from the role, the path's top folder and, under "users", the next segment.
 * path_permissions holds the whole rule table, and both the action check and the listing filter
 * ask it, so a change there reaches both. Paths must have passed check_path first, because a ".."
 * segment is compared here as plain text.
 */
#include "storage/permissions.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/paths.h"

namespace storage {
namespace {

constexpr PathPermissions kNone{};
// The values stand in the order read, write, remove.
constexpr PathPermissions kRead{true, false, false};
constexpr PathPermissions kAll{true, true, true};

}  // namespace

PathPermissions path_permissions(std::string_view path, std::string_view user_id, core::UserRole role) {
  if (role == core::UserRole::Admin) return kAll;
  const std::string_view p = normalize(path);
  // The root is readable for each role, so a listing can start there; only Admin, answered above,
  // may change it.
  if (p.empty()) return kRead;
  const auto slash = p.find('/');
  const std::string_view top = p.substr(0, slash);
  if (role == core::UserRole::Viewer) return top == "documents" || top == "exports" ? kRead : kNone;
  if (top == "documents") return kRead;
  if (top == "exports" || top == "uploads") return kAll;
  if (top != "users") return kNone;
  // "users" itself can be listed but not changed; retain_readable_entries then drops the other
  // users' folders from that listing.
  if (slash == std::string_view::npos) return kRead;
  const std::string_view rest = p.substr(slash + 1);
  // The whole segment is compared: for user "u1", "users/u1/a.txt" gives kAll and
  // "users/u10/a.txt" gives kNone. Without the empty test, an empty id would match the empty
  // segment in "users//a.txt".
  return rest.substr(0, rest.find('/')) == user_id && !user_id.empty() ? kAll : kNone;
}

StorageResult<PathPermissions> check_path_permission(std::string_view path, std::string_view user_id,
                                                     core::UserRole role, std::string_view action) {
  const std::string_view p = normalize(path);
  const PathPermissions perms = path_permissions(p, user_id, role);
  bool allowed = false;
  if (action == "read" || action == "list" || action == "download") allowed = perms.read;
  else if (action == "write" || action == "upload" || action == "create") allowed = perms.write;
  else if (action == "delete") allowed = perms.remove;
  if (allowed) return perms;
  return std::unexpected(
      StorageError::permission_denied(fmt::format("User does not have {} permission for {}", action, p)));
}

void retain_readable_entries(std::vector<records::StorageEntry>& entries, std::string_view user_id,
                             core::UserRole role) {
  std::erase_if(entries, [&](const records::StorageEntry& e) { return !path_permissions(e.path, user_id, role).read; });
}

}  // namespace storage
