// The path check and the permission rules by role and top folder, as pure functions.
#include <gtest/gtest.h>

#include "storage/paths.h"
#include "storage/permissions.h"

namespace {

using core::UserRole;
using storage::PathPermissions;

constexpr PathPermissions N{}, R{true, false, false}, RWD{true, true, true};

TEST(PathPermissions, TableByRoleAndTopFolder) {
  struct Case {
    const char* path;
    PathPermissions member, viewer;
  } cases[] = {
      {"", R, R},
      {"/", R, R},
      {"//documents//", R, R},
      {"/documents/a.pdf", R, R},
      {"/exports/a.csv", RWD, R},
      {"exports", RWD, R},
      {"/uploads/x/y.pdf", RWD, N},
      {"/users", R, N},
      {"/users/", R, N},
      {"/users/me", RWD, N},
      {"/users/me/notes/a.txt", RWD, N},
      {"/users/other/a.txt", N, N},
      {"users//me", N, N},
      {"/Documents/a.pdf", N, N},
      {"/new.txt", N, N},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::path_permissions(c.path, "me", UserRole::Member), c.member) << c.path;
    EXPECT_EQ(storage::path_permissions(c.path, "me", UserRole::Viewer), c.viewer) << c.path;
    EXPECT_EQ(storage::path_permissions(c.path, "me", UserRole::Admin), RWD) << c.path;
  }
}

TEST(PathPermissions, ActionsAndRefusalText) {
  EXPECT_TRUE(storage::check_path_permission("/exports/a.csv", "me", UserRole::Member, "upload"));
  auto refused = storage::check_path_permission("//documents/a.pdf/", "me", UserRole::Member, "write");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_message(), "Permission denied: User does not have write permission for documents/a.pdf");
  for (auto role : {UserRole::Admin, UserRole::Member, UserRole::Viewer}) {
    auto odd = storage::check_path_permission("/exports", "me", role, "Read");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().detail, "User does not have Read permission for exports");
  }
  auto root = storage::check_path_permission("/", "me", UserRole::Viewer, "create");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().detail, "User does not have create permission for ");
}

TEST(PathCheck, RefusesWhatCouldLeaveTheArea) {
  struct Case {
    const char* path;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"/exports/a.csv", ""},
      {"exports//a.csv", ""},
      {"/exports/a..b.csv", ""},
      {"/", ""},
      {"/exports/../../t2/x", "Path cannot contain '.' or '..' segments"},
      {"..", "Path cannot contain '.' or '..' segments"},
      {"/users/me/./x", "Path cannot contain '.' or '..' segments"},
      {"/exports/..", "Path cannot contain '.' or '..' segments"},
      {"/exports\\..\\x", "Path cannot contain backslashes"},
      {"/exports/a\tb", "Path cannot contain control characters"},
      {"/exports/a\x7f", "Path cannot contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = storage::check_path(c.path);
    if (*c.refusal) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().user_message(), std::string("Invalid path: ") + c.refusal) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }
  EXPECT_FALSE(storage::check_path(std::string("/exports/a\0b", 12)));
  EXPECT_EQ(storage::check_name("").error().detail, "Name cannot be empty");
  EXPECT_EQ(storage::check_name("/").error().detail, "Name cannot be empty");
  EXPECT_EQ(storage::check_name("/exports/dir/").error().detail, "Name cannot end with '/'");
  EXPECT_TRUE(storage::check_name("sub/b.csv"));
}

TEST(PathPermissions, ListingFilterKeepsOrder) {
  std::vector<records::StorageEntry> entries;
  for (const char* p : {"/documents", "/exports", "/uploads", "/users", "/users/me", "/users/other", "/zzz"})
    entries.push_back({.name = p, .path = p});
  auto viewer = entries;
  storage::retain_readable_entries(viewer, "me", UserRole::Viewer);
  ASSERT_EQ(viewer.size(), 2u);
  EXPECT_EQ(viewer[0].path, "/documents");
  EXPECT_EQ(viewer[1].path, "/exports");
  auto member = entries;
  storage::retain_readable_entries(member, "me", UserRole::Member);
  ASSERT_EQ(member.size(), 5u);
  EXPECT_EQ(member[4].path, "/users/me");
  std::vector<records::StorageEntry> none;
  storage::retain_readable_entries(none, "me", UserRole::Viewer);
  EXPECT_TRUE(none.empty());
}

}  // namespace
