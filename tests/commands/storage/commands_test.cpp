// The storage commands end to end: enabling and status, the permission table by role and top
// folder, the path check in front of it, transfers, file management and the usage counters
// against what the store holds.
#include <future>

#include "core/uuid.h"
#include "fixture.h"
#include "storage/operations/exports.h"

namespace {

using storage_fixture::counted;
using storage_fixture::Json;
using storage_fixture::stored;

// Tests take the tenant and the admin, member and viewer accounts from the base fixture. `as` sets
// who the following calls are made by, until the next `as`.
class Commands : public storage_fixture::StorageCommands {};

// No `as` call comes first, so the commands run with nobody signed in. Storage is not enabled
// either, which shows that the sign-in check is made before the storage check.
TEST_F(Commands, NothingWithoutASignedInUser) {
  for (auto [command, args] : {std::pair{"storage_get_status", "{}"},
                               {"storage_enable", "{}"},
                               {"storage_list_files", R"({"path":"/"})"},
                               {"storage_delete", R"({"path":"/exports/a.csv"})"},
                               {"storage_get_download_url", R"({"path":"/exports/a.csv"})"}})
    EXPECT_EQ(error(command, args), "Not authenticated") << command;
}

TEST_F(Commands, EnablingAndStatus) {
  as(member);
  // Status answers normally before storage is enabled, whereas listing is refused.
  EXPECT_EQ(ok("storage_get_status", "{}"),
            Json::parse(R"({"enabled":false,"provider":"Kestrelvane","used_bytes":0,"used_formatted":"0 B"})"));
  EXPECT_EQ(error("storage_list_files", R"({"path":"/"})"), "Storage not enabled");
  // The permission check comes first.
  EXPECT_EQ(error("storage_upload_file", R"({"path":"/documents/a.pdf","data":[],"contentType":"x"})"),
            "Permission denied: User does not have write permission for documents/a.pdf");
  EXPECT_EQ(error("storage_enable", "{}"), "Only administrators can enable storage");
  as(viewer);
  EXPECT_EQ(error("storage_enable", "{}"), "Only administrators can enable storage");

  as(admin);
  EXPECT_EQ(ok("storage_enable", "{}"),
            Json::parse(R"({"enabled":true,"provider":"Kestrelvane","used_bytes":0,"used_formatted":"0 B"})"));
  // The settings id is kept to prove that enabling a second time leaves the same row in place
  // instead of replacing it.
  const auto id = users_fixture::value("SELECT id FROM tenant_storage_settings WHERE tenant_id = $1",
                                       db::pg::Params().add(tenant));
  auto p = s3_fixture::provider(tenant);
  // Folders exist in the store as keys ending in a slash. Enabling creates the four top folders
  // and the personal folder of the administrator who ran it.
  for (const std::string& folder : std::vector<std::string>{"exports", "documents", "uploads", "users", "users/" + admin.user_id})
    EXPECT_TRUE(*p->exists(folder + "/")) << folder;
  ok("storage_enable", "{}");
  EXPECT_EQ(users_fixture::value("SELECT id FROM tenant_storage_settings WHERE tenant_id = $1",
                                 db::pg::Params().add(tenant)),
            id);

  // A disabled row: no listing, but transfers go on.
  users_fixture::exec("UPDATE tenant_storage_settings SET enabled = NULL WHERE tenant_id = $1",
                      db::pg::Params().add(tenant));
  EXPECT_FALSE(ok("storage_get_status", "{}")["enabled"].get<bool>());
  EXPECT_EQ(error("storage_list_files", R"({"path":"/"})"), "Storage is disabled");
  upload("/uploads/a.txt", "abc");
  // Exports make their own check of the settings and refuse a disabled tenant, although the plain
  // upload just above succeeds.
  EXPECT_EQ(error("storage_export_leads", R"({"filename":"a.csv","data":[],"contentType":"text/csv"})"),
            "Configuration error: Storage is disabled for this tenant");

  users_fixture::exec("UPDATE tenant_storage_settings SET provider = 'S3', enabled = true WHERE tenant_id = $1",
                      db::pg::Params().add(tenant));
  EXPECT_EQ(error("storage_list_files", R"({"path":"/"})"), "Configuration error: S3 provider not yet implemented");
  // Status reports the stored provider name even when that provider cannot be used for a listing.
  EXPECT_EQ(ok("storage_get_status", "{}")["provider"], "S3");
}

TEST_F(Commands, PermissionTableThroughTheCommands) {
  enable();
  // This user's folder is foreign to the member and the viewer alike, so it tests personal folders
  // from the outside.
  const std::string other = users_fixture::add_user({.tenant_id = tenant});
  upload("/documents/seed.pdf", "doc");
  upload("/exports/seed.csv", "csv");
  upload("/uploads/seed.txt", "up");
  upload("/users/" + member.user_id + "/mine.txt", "m");
  upload("/users/" + other + "/theirs.txt", "o");

  // Refusals name the path without its leading slash, which is why the rows below pass
  // me.substr(1) and them.substr(1).
  auto denied = [](const char* action, std::string path) {
    return fmt::format("Permission denied: User does not have {} permission for {}", action, path);
  };
  const std::string me = "/users/" + member.user_id;
  const std::string them = "/users/" + other;
  // The administrator has no column because every row must succeed for that role. The rows also
  // fix finer points: top folder names are case-sensitive, so /Documents is refused, and a member
  // may write in their own folder but not directly in /users.
  struct Case {
    std::string command, path, member, viewer;  // expected error texts, "" for success
  } cases[] = {
      {"storage_list_files", "/", "", ""},
      {"storage_list_files", "/documents", "", ""},
      {"storage_list_files", "/exports", "", ""},
      {"storage_list_files", "/uploads", "", denied("list", "uploads")},
      {"storage_list_files", "/users", "", denied("list", "users")},
      {"storage_list_files", me, "", denied("list", me.substr(1))},
      {"storage_list_files", them, denied("list", them.substr(1)), denied("list", them.substr(1))},
      {"storage_list_files", "/Documents", denied("list", "Documents"), denied("list", "Documents")},
      {"storage_get_download_url", "/documents/seed.pdf", "", ""},
      {"storage_get_download_url", "/exports/seed.csv", "", ""},
      {"storage_get_download_url", "/uploads/seed.txt", "", denied("read", "uploads/seed.txt")},
      {"storage_download_file", them + "/theirs.txt", denied("read", them.substr(1) + "/theirs.txt"),
       denied("read", them.substr(1) + "/theirs.txt")},
      {"upload", "/exports/new.csv", "", denied("write", "exports/new.csv")},
      {"upload", "/uploads/x/y.pdf", "", denied("write", "uploads/x/y.pdf")},
      {"upload", "/documents/a.pdf", denied("write", "documents/a.pdf"), denied("write", "documents/a.pdf")},
      {"upload", me + "/b.txt", "", denied("write", me.substr(1) + "/b.txt")},
      {"upload", "/users/b.txt", denied("write", "users/b.txt"), denied("write", "users/b.txt")},
      {"upload", "/new.txt", denied("write", "new.txt"), denied("write", "new.txt")},
      {"storage_create_folder", "/uploads/reports", "", denied("write", "uploads/reports")},
      {"storage_create_folder", "/documents/x", denied("write", "documents/x"), denied("write", "documents/x")},
      {"storage_delete", "/documents/seed.pdf", denied("delete", "documents/seed.pdf"),
       denied("delete", "documents/seed.pdf")},
      {"storage_delete", them + "/theirs.txt", denied("delete", them.substr(1) + "/theirs.txt"),
       denied("delete", them.substr(1) + "/theirs.txt")},
  };
  // Row order matters. The deletes come last because the administrator's turn really removes the
  // seed files that earlier rows read.
  for (const auto& c : cases) {
    for (const auto* who : {&member, &viewer, &admin}) {
      as(*who);
      // The accounts are compared by address to pick the expected column, and an empty text stands
      // for success.
      const std::string want = who == &member ? c.member : who == &viewer ? c.viewer : "";
      std::string got;
      // "upload" is a shorthand for storage_upload_file, whose arguments include data and a
      // content type, so it cannot use path_arg as the other rows do.
      if (c.command == "upload")
        got = outcome("storage_upload_file",
                      fmt::format(R"({{"path":"{}","data":[1,2],"contentType":"text/plain"}})", c.path));
      else
        got = outcome(c.command, path_arg(c.path));
      EXPECT_EQ(got, want) << c.command << " " << c.path << " as "
                           << (who == &member ? "member" : who == &viewer ? "viewer" : "admin");
    }
  }

  // Moves ask "delete" on the source before "write" on the target.
  as(member);
  // The administrator deleted this file in the table above, yet the member gets a permission
  // refusal and not "File not found", so permission is checked before existence.
  EXPECT_EQ(error("storage_move", R"({"oldPath":"/documents/seed.pdf","newPath":"/documents/x.pdf"})"),
            denied("delete", "documents/seed.pdf"));
  // A member may delete in exports, so the first check passes and the refusal comes from the
  // target folder.
  EXPECT_EQ(error("storage_move", R"({"oldPath":"/exports/seed.csv","newPath":"/documents/seed.csv"})"),
            denied("write", "documents/seed.csv"));
  // The new name goes through the same path check as a path, so it cannot be used to move a file
  // into another folder.
  EXPECT_EQ(error("storage_rename", R"({"oldPath":"/exports/seed.csv","newName":"../documents/x.csv"})"),
            "Invalid path: Path cannot contain '.' or '..' segments");
  // The new name replaces the last part of the old path, so renaming /exports gives the root-level
  // path "renamed", which a member may not write.
  EXPECT_EQ(error("storage_rename", R"({"oldPath":"/exports","newName":"renamed"})"), denied("write", "renamed"));
}

TEST_F(Commands, ListingsAreFilteredByRole) {
  enable();
  const std::string other = users_fixture::add_user({.tenant_id = tenant});
  upload("/users/" + other + "/theirs.txt", "o");
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"].get<std::string>());
    // The first entry stays in place so that the test can check that the personal folder leads the
    // list. The list must have at least one entry, since sorting starts one past the beginning.
    std::sort(out.begin() + 1, out.end());
    return out;
  };
  as(viewer);
  auto root = ok("storage_list_files", R"({"path":"/"})");
  // The viewer's root leaves out /uploads and /users, which the role may not list, but still
  // offers the personal folder as an entry of its own.
  EXPECT_EQ(names(root), (std::vector<std::string>{"/users/" + viewer.user_id, "/documents", "/exports"}));
  EXPECT_EQ(root[0], Json::parse(fmt::format(R"({{"name":"My Files","path":"/users/{}","type":"folder","size":null,)"
                                             R"("modified_at":null,"is_default_folder":false,"is_personal_folder":true}})",
                                             viewer.user_id)));
  as(member);
  // The trailing slash is accepted for a listing, and the member sees only their own folder even
  // though another user's holds a file.
  auto users = ok("storage_list_files", R"({"path":"/users/"})");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["path"], "/users/" + member.user_id);
  as(admin);
  EXPECT_EQ(ok("storage_list_files", R"({"path":"/users"})").size(), 4u);  // admin, viewer, member, other
}

TEST_F(Commands, PathsCannotLeaveWhatTheRoleAllows) {
  enable();
  const auto elsewhere = users_fixture::add_tenant();
  // This provider writes straight into the other tenant's area, without the commands and their
  // checks.
  auto p = s3_fixture::provider(elsewhere);
  ASSERT_TRUE(p->upload_file("/uploads/secret.txt", s3_fixture::bytes("other tenant"), "text/plain"));
  // The same name exists in both tenants with different text, so a path that slipped through would
  // find a real file instead of failing as missing.
  upload("/uploads/secret.txt", "uploads only");
  const std::string dots = "Invalid path: Path cannot contain '.' or '..' segments";
  as(viewer);
  // A viewer may read exports: without the path check these would read uploads, or another tenant.
  for (const std::string& path : std::vector<std::string>{"/exports/../uploads/secret.txt",
                                                         "/exports/../../" + elsewhere + "/uploads/secret.txt",
                                                         "exports/./../uploads/secret.txt"}) {
    EXPECT_EQ(error("storage_download_file", path_arg(path)), dots) << path;
    EXPECT_EQ(error("storage_get_download_url", path_arg(path)), dots) << path;
  }
  as(member);
  // Resolved, this path would be /documents/a.pdf, which the member may not write, although the
  // folder it starts with is allowed.
  EXPECT_EQ(error("storage_upload_file",
                  R"({"path":"/exports/../documents/a.pdf","data":[1],"contentType":"x"})"),
            dots);
  EXPECT_EQ(error("storage_delete", path_arg("/uploads/..")), dots);
  // The backslash is reported first: split at forward slashes, this path has no segment that is
  // just "..".
  EXPECT_EQ(error("storage_list_files", path_arg("/exports\\..\\uploads")),
            "Invalid path: Path cannot contain backslashes");
  // An upload must name a file, and a key ending in a slash is how the store marks a folder.
  EXPECT_EQ(error("storage_upload_file", R"({"path":"/uploads/","data":[1],"contentType":"x"})"),
            "Invalid path: Name cannot end with '/'");
  EXPECT_EQ(error("storage_rename", R"({"oldPath":"/uploads/secret.txt","newName":""})"),
            "Invalid path: Name cannot be empty");
  // After the refused calls, the other tenant's file must still hold its own text.
  EXPECT_EQ(s3_fixture::text(*p->download_file("/uploads/secret.txt")), "other tenant");
}

TEST_F(Commands, TransfersAndFileManagement) {
  enable();
  as(member);
  // The space in the name makes the signed link carry an encoded character, and fetching it below
  // proves that the link still works.
  auto stored_file = upload("/uploads/a b.csv", "x,y\n1,2\n", "text/csv");
  EXPECT_EQ(stored_file["path"], "/uploads/a b.csv");
  EXPECT_EQ(stored_file["size_bytes"], 8);
  auto [status, body] = s3_fixture::fetch(stored_file["download_url"].get<std::string>());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "x,y\n1,2\n");
  // File contents are answered as a list of byte values: 120 is x, 44 a comma and 10 a line break.
  EXPECT_EQ(ok("storage_download_file", R"({"path":"/uploads/a b.csv"})"), Json::parse("[120,44,121,10,49,44,50,10]"));
  // The answer's text for every byte value, as a tree of numbers writes it.
  std::string every(256, '\0'), text = "[";
  // The bytes and the expected text are built together. Where char is signed, value 200 is held as
  // -56, yet it has to be answered as 200.
  for (int i = 0; i < 256; ++i) {
    every[i] = static_cast<char>(i);
    text += (i ? "," : "") + std::to_string(i);
  }
  upload("/uploads/every.bin", every);
  // The raw body is compared instead of the parsed one, so that spacing and number format are
  // checked too.
  EXPECT_EQ(d.call("storage_download_file", R"({"path":"/uploads/every.bin"})").body, text + "]");
  // The file is deleted so that the later listing of /uploads finds only the new folder.
  ok("storage_delete", R"({"path":"/uploads/every.bin"})");
  EXPECT_EQ(error("storage_download_file", R"({"path":"/uploads/none.csv"})"), "File not found: /uploads/none.csv");
  // 256 does not fit in a byte, so the call is refused while its arguments are decoded.
  EXPECT_TRUE(error("storage_upload_file", R"({"path":"/uploads/z","data":[1,256],"contentType":"x"})")
                  .starts_with("invalid args `data` for command `storage_upload_file`"));

  ok("storage_rename", R"({"oldPath":"/uploads/a b.csv","newName":"b.csv"})");
  // Onto itself: nothing moves, nothing is lost.
  ok("storage_move", R"({"oldPath":"/uploads/b.csv","newPath":"uploads/b.csv"})");
  ok("storage_move", R"({"oldPath":"/uploads/b.csv","newPath":"/exports/b.csv"})");
  EXPECT_EQ(ok("storage_download_file", R"({"path":"/exports/b.csv"})").size(), 8u);
  // The source must be gone after the move, which tells a move from a copy.
  EXPECT_EQ(error("storage_move", R"({"oldPath":"/uploads/b.csv","newPath":"/exports/c.csv"})"),
            "File not found: /uploads/b.csv");

  ok("storage_create_folder", R"({"path":"/uploads/reports"})");
  auto listed = ok("storage_list_files", R"({"path":"/uploads"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "/uploads/reports");

  auto link = ok("storage_get_download_url", R"({"path":"/exports/b.csv","expiresInSecs":60})");
  // The requested lifetime appears in the link in seconds, and an explicit null falls back to
  // 3600, which is one hour.
  EXPECT_NE(link.get<std::string>().find("X-Amz-Expires=60"), std::string::npos);
  EXPECT_NE(ok("storage_get_download_url", R"({"path":"/exports/b.csv","expiresInSecs":null})")
                .get<std::string>()
                .find("X-Amz-Expires=3600"),
            std::string::npos);
  // A week is 7 * 86400 = 604800 seconds, so this asks for one second too many. The negative value
  // below fails earlier, as an invalid argument.
  EXPECT_EQ(error("storage_get_download_url", R"({"path":"/exports/b.csv","expiresInSecs":604801})"),
            "Storage error: `expires_in` must be no longer than one week");
  EXPECT_TRUE(error("storage_get_download_url", R"({"path":"/exports/b.csv","expiresInSecs":-1})")
                  .starts_with("invalid args `expiresInSecs`"));

  as(admin);
  // Even the administrator, whom the permission table lets delete anywhere, cannot remove a
  // default folder. An empty path is treated as the root and refused in the same way.
  EXPECT_EQ(error("storage_delete", R"({"path":"/exports"})"), "Cannot delete default folder: exports");
  EXPECT_EQ(error("storage_delete", R"({"path":"/"})"), "Cannot delete default folder: /");
  EXPECT_EQ(error("storage_delete", R"({"path":""})"), "Cannot delete default folder: /");
  EXPECT_EQ(ok("storage_list_files", R"({"path":"/exports"})").size(), 1u);
}

TEST_F(Commands, ExportUploads) {
  as(member);
  // The file name is also invalid, but the missing storage settings are reported first.
  EXPECT_EQ(error("storage_export_leads", R"({"filename":"../x","data":[],"contentType":"text/csv"})"),
            "Configuration error: Storage not enabled for this tenant");
  enable();
  as(member);
  // The second name reaches the command with one backslash, after C++ and JSON have each removed a
  // level of escaping. Two dots are refused anywhere in a name, and a name of spaces counts as
  // empty.
  for (auto [name, refusal] : {std::pair{"a/b.csv", "Filename cannot contain path separators"},
                               {"a\\\\b.csv", "Filename cannot contain path separators"},
                               {"a..csv", "Filename cannot contain path separators"},
                               {"   ", "Filename cannot be empty"}})
    EXPECT_EQ(error("storage_export_leads",
                    fmt::format(R"({{"filename":"{}","data":[],"contentType":"text/csv"}})", name)),
              std::string("Invalid path: ") + refusal)
        << name;
  EXPECT_EQ(error("storage_export_leads",
                  codec::dump(Json{{"filename", std::string(256, 'a')}, {"data", Json::array()}, {"contentType", "x"}})),
            "Invalid path: Filename too long (max 255 characters)");
  // Characters, not bytes, are counted (checked without storing: the test store keeps keys as
  // file names, which are shorter than the keys of the real store).
  std::string wide;
  // In UTF-8 this letter takes two bytes, so 255 of them are 510 bytes and still pass; one more
  // character is refused.
  for (int i = 0; i < 255; ++i) wide += "é";
  EXPECT_EQ(storage::operations::exports::validate_export_filename(wide), wide);
  EXPECT_FALSE(storage::operations::exports::validate_export_filename(wide + "é"));

  // The spaces around the name are trimmed before it becomes part of the stored path.
  auto done = ok("storage_export_leads",
                 fmt::format(R"({{"filename":" report.csv ","data":{},"contentType":"text/csv"}})",
                             storage_fixture::byte_list("a,b\n")));
  const auto path = done["path"].get<std::string>();
  EXPECT_TRUE(path.starts_with("exports/")) << path;
  EXPECT_TRUE(path.ends_with("_report.csv")) << path;
  // The time in the name varies, so only its width is checked: 8 characters for the folder, 15 for
  // date and time and 11 for "_report.csv" make 34.
  EXPECT_EQ(path.size(), std::string("exports/20250314_093005_report.csv").size());
  EXPECT_EQ(done["size_bytes"], 4);
  EXPECT_EQ(s3_fixture::fetch(done["download_url"].get<std::string>()).second, "a,b\n");

  as(viewer);
  // Only the start is compared, because the refused path ends in a name that contains the current
  // time.
  EXPECT_TRUE(error("storage_export_leads", R"({"filename":"r.csv","data":[],"contentType":"text/csv"})")
                  .starts_with("Permission denied: User does not have write permission for exports/"));
}

TEST_F(Commands, UsageFollowsWhatTheStoreHolds) {
  enable();
  as(member);
  const std::string me = "/users/" + member.user_id;
  upload("/uploads/a.txt", std::string(1000, 'a'));
  upload("/uploads/a.txt", std::string(400, 'a'));  // replaced: counted once, by its new size
  upload("/uploads/empty.txt", "");
  upload(me + "/dir/one.txt", std::string(300, 'b'));
  upload(me + "/dir/two.txt", std::string(200, 'c'));
  ok("storage_export_leads", fmt::format(R"({{"filename":"e.csv","data":{},"contentType":"text/csv"}})",
                                         storage_fixture::byte_list("1,2,3\n")));
  // The counters are compared with what the store holds as well as with fixed numbers, so an error
  // shared by both still shows.
  EXPECT_EQ(counted(tenant), stored(tenant));
  // 400 + 0 + 300 + 200 + 6 = 906 bytes in five files: the replaced upload counts once, and the
  // empty file adds to the count but not to the size.
  EXPECT_EQ(counted(tenant), (std::pair<std::int64_t, std::int64_t>{906, 5}));

  // Deleting a folder must take off everything in it, here two files and 500 bytes.
  ok("storage_delete", path_arg(me + "/dir"));
  EXPECT_EQ(counted(tenant), stored(tenant));
  ok("storage_delete", path_arg("/uploads/empty.txt"));
  // Deleting a file that does not exist succeeds and must not lower the counters, leaving 906 -
  // 500 = 406 bytes in two files.
  ok("storage_delete", path_arg("/uploads/none.txt"));
  EXPECT_EQ(counted(tenant), stored(tenant));
  EXPECT_EQ(counted(tenant), (std::pair<std::int64_t, std::int64_t>{406, 2}));
  as(admin);
  EXPECT_EQ(ok("storage_get_status", "{}")["used_formatted"], "406 B");
}

TEST_F(Commands, TwoFirstUploadsAtOnceAreBothCounted) {
  // The settings row without the enable command: no usage row exists yet.
  users_fixture::exec("INSERT INTO tenant_storage_settings (id, tenant_id, provider, enabled, created_at, updated_at) "
                      "VALUES ($1, $2, 'kestrelvane', true, 'x', 'x')",
                      db::pg::Params().add(core::random_uuid()).add(tenant));
  as(member);
  std::vector<std::future<shell::Reply>> calls;
  // std::launch::async gives each call its own thread; the default policy could delay them until
  // get() and run them one after another.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      // The index is captured by value because the loop changes it while earlier calls are still
      // running.
      return d.call("storage_upload_file",
                    fmt::format(R"({{"path":"/uploads/f{}.txt","data":[1,2,3],"contentType":"text/plain"}})", i));
    }));
  // get() waits for each call, so the counters are read only after the four uploads have finished.
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r.ok) << r.body;
  }
  // Four uploads of three bytes make 12 bytes in 4 files. If two calls each created the first
  // usage row, or one overwrote another's addition, the total would be lower.
  EXPECT_EQ(counted(tenant), (std::pair<std::int64_t, std::int64_t>{12, 4}));
}

}  // namespace
