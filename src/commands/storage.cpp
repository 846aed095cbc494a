#include "commands/storage.h"

#include "commands/common.h"
#include "commands/storage_access.h"
#include "records/encode.h"
#include "storage/init.h"
#include "storage/operations/exports.h"
#include "storage/paths.h"
#include "storage/permissions.h"
#include "storage/quota.h"

namespace commands {
namespace {

using namespace storage_access;

using codec::Json;
using records::StorageEntry;

constexpr std::uint64_t kLinkSeconds = 3600;

// Background store work (a recount) goes to the store lane.
storage::quota::Post on_store_lane(shell::Invocation& in) {
  auto* lane = &in.app().lane(kStoreLaneName, kStoreLane);
  return [lane](std::function<void()> job) { return lane->try_post(std::move(job)); };
}

// A change of the caller's area; a recount owed when it ends goes to the store lane.
kv::Result<storage::quota::AreaChange> begin_change(const Caller& c, const records::TenantStorageSettings& row,
                                                   shell::Invocation& in) {
  auto pool = c.state->app_db.pool;
  return answer(c, storage::quota::begin_change(*pool, c.user.tenant_id, [pool, row, post = on_store_lane(in)] {
    storage::quota::recount_in_background(pool, row, post);
  }));
}

kv::Result<Json> storage_list_files(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto c = TRY(caller(in));
  TRY(permit(c, path, "list"));
  auto row = TRY(settings(c));
  if (!row.enabled) return kv::fail(std::string(kDisabled));
  auto p = TRY(provider(c, row));
  const std::string_view normal = storage::normalize(path);
  const std::string own = "users/" + c.user.user_id;
  // Missing folders are created; every failure is dropped and the listing goes on.
  constexpr auto skip = storage::init::WhenUnsure::Skip;
  if (normal.empty())
    for (auto folder : storage::kDefaultFolders) (void)storage::init::ensure_folder(*p, folder, skip);
  if (normal.empty() || normal == "users") (void)storage::init::ensure_folder(*p, own, skip);
  auto entries = TRY(answer(c, p->list_files(path)));
  storage::retain_readable_entries(entries, c.user.user_id, c.user.role);
  if (normal.empty()) {
    StorageEntry mine;
    mine.name = "My Files";
    mine.path = "/" + own;
    mine.type = StorageEntry::Type::Folder;
    mine.is_personal_folder = true;
    entries.insert(entries.begin(), std::move(mine));
  }
  return records::encode_list(entries);
}

kv::Result<Json> storage_upload_file(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto data = TRY(in.arg<std::vector<std::uint8_t>>("data"));
  auto content_type = TRY(in.arg<std::string>("contentType"));
  auto c = TRY(caller(in));
  TRY(answer(c, storage::check_name(path)));
  TRY(permit(c, path, "write"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  const auto size = static_cast<std::int64_t>(data.size());
  auto& pool = *c.state->app_db.pool;
  // A replaced file is counted once, by its new size. Once the file is stored, a failed counter
  // update or a size the store would not tell leaves a recount owed, and the upload succeeds.
  // An upload the store may or may not have made (a time-out) fails and leaves a recount owed.
  const auto previous = p->object_size(path);
  auto change = TRY(begin_change(c, row, in));
  TRY(answer(c, change.settle(p->upload_file(path, std::move(data), content_type))));
  if (previous)
    (void)storage::quota::update_usage(pool, c.user.tenant_id, size - previous->value_or(0), *previous ? 0 : 1);
  else
    change.owe_recount();
  auto link = TRY(answer(c, p->get_download_url(path, kLinkSeconds)));
  return records::encode(records::StoredFile{path, size, std::move(link)});
}

// The bytes as a JSON array of numbers, written straight from them without a tree.
kv::Result<shell::EncodedJson> storage_download_file(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto c = TRY(caller(in));
  TRY(permit(c, path, "read"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  auto bytes = TRY(answer(c, p->download_file(path)));
  return shell::EncodedJson{codec::byte_array_text(bytes)};
}

kv::Result<Json> storage_move(shell::Invocation& in) {
  auto old_path = TRY(in.arg<std::string>("oldPath"));
  auto new_path = TRY(in.arg<std::string>("newPath"));
  auto c = TRY(caller(in));
  TRY(permit(c, old_path, "delete"));
  TRY(answer(c, storage::check_name(new_path)));
  TRY(permit(c, new_path, "write"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  // A recount listing meanwhile could see the file at both paths.
  auto change = TRY(begin_change(c, row, in));
  TRY(answer(c, change.settle(p->move_file(old_path, new_path))));
  return Json(nullptr);
}

// The rename target worked out as the provider works it out.
std::string rename_target(std::string_view old_path, std::string_view new_name) {
  const std::string_view trimmed = storage::normalize(old_path);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::string(new_name);
  return std::string(trimmed.substr(0, slash)) + "/" + std::string(new_name);
}

// A folder has no object at its own path; the store renames single objects only.
storage::StorageResult<bool> is_folder(const storage::StorageBackend& p, std::string_view path) {
  if (TRY(p.object_size(path))) return false;
  return p.exists(std::string(storage::normalize(path)) + "/");
}

kv::Result<Json> storage_rename(shell::Invocation& in) {
  auto old_path = TRY(in.arg<std::string>("oldPath"));
  auto new_name = TRY(in.arg<std::string>("newName"));
  auto c = TRY(caller(in));
  TRY(permit(c, old_path, "write"));
  TRY(answer(c, storage::check_name(new_name)));
  TRY(permit(c, rename_target(old_path, new_name), "write"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  if (TRY(answer(c, is_folder(*p, old_path)))) return kv::fail(std::string(kNoFolderRename));
  auto change = TRY(begin_change(c, row, in));
  TRY(answer(c, change.settle(p->rename(old_path, new_name))));
  return Json(nullptr);
}

kv::Result<Json> storage_create_folder(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto c = TRY(caller(in));
  TRY(permit(c, path, "write"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  TRY(answer(c, p->create_folder(path)));
  return Json(nullptr);
}

kv::Result<Json> storage_delete(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto c = TRY(caller(in));
  TRY(permit(c, path, "delete"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  auto& pool = *c.state->app_db.pool;
  // What is removed leaves the counters as the deletion goes; a failed update stops it there
  // and leaves a recount owed, as a removed file whose size was not known does.
  auto change = TRY(begin_change(c, row, in));
  auto done = TRY(answer(c, change.settle(p->remove(path, [&](const storage::Tally& gone) {
    return storage::quota::update_usage(pool, c.user.tenant_id, -gone.bytes, -gone.files);
  }))));
  if (done.stopped_by && done.stopped_by->outcome_unknown) change.owe_recounts_for_unknown_outcome();
  else if (done.uncounted) change.owe_recount();
  if (!done.stopped_by) return Json(nullptr);
  auto failed = refused(c, *done.stopped_by);
  // What is gone stays gone: the answer says so.
  if (done.part_gone) failed.error().text.insert(0, kPartlyDeleted);
  return failed;
}

kv::Result<Json> storage_get_download_url(shell::Invocation& in) {
  auto path = TRY(in.arg<std::string>("path"));
  auto seconds = TRY(in.arg<std::optional<std::uint64_t>>("expiresInSecs")).value_or(kLinkSeconds);
  auto c = TRY(caller(in));
  TRY(permit(c, path, "read"));
  auto row = TRY(settings(c));
  auto p = TRY(provider(c, row));
  auto link = TRY(answer(c, p->get_download_url(path, seconds)));
  if (!link) return kv::fail("Provider does not support download URLs");
  return Json(*link);
}

kv::Result<Json> storage_enable(shell::Invocation& in) {
  auto c = TRY(caller(in));
  if (c.user.role != core::UserRole::Admin) return kv::fail("Only administrators can enable storage");
  auto& pool = *c.state->app_db.pool;
  TRY(answer(c, storage::init::initialize_storage(pool, c.user.tenant_id)));
  TRY(answer(c, storage::init::ensure_user_folder(pool, c.user.tenant_id, c.user.user_id)));
  return records::encode(TRY(storage::init::get_storage_status(*c.state, on_store_lane(in))));
}

kv::Result<Json> storage_get_status(shell::Invocation& in) {
  auto state = TRY(in.state<AppState>());
  return records::encode(TRY(storage::init::get_storage_status(*state, on_store_lane(in))));
}

kv::Result<Json> storage_export_leads(shell::Invocation& in) {
  auto filename = TRY(in.arg<std::string>("filename"));
  auto data = TRY(in.arg<std::vector<std::uint8_t>>("data"));
  auto content_type = TRY(in.arg<std::string>("contentType"));
  auto c = TRY(caller(in));
  auto done = TRY(answer(c, storage::operations::exports::upload_export(*c.state->app_db.pool, c.user.tenant_id,
                                                                         c.user.user_id, c.user.role, filename,
                                                                         std::move(data), content_type)));
  return records::encode(records::StoredFile{done.path, done.size_bytes, done.download_url});
}

}  // namespace

void register_storage_commands(shell::Dispatcher& d) {
  // The file browser's calls and the export upload run on the store lane; the status (its
  // recount goes to the lane) and the links (signed here, no request) stay with the other tasks.
  auto& store = d.app().lane(kStoreLaneName, kStoreLane);
  d.add("storage_list_files", store, guarded_read(storage_list_files));
  d.add("storage_upload_file", store, guarded(storage_upload_file));
  d.add_encoded("storage_download_file", store, guarded(storage_download_file));
  d.add("storage_enable", store, guarded(storage_enable));
  d.add("storage_get_status", shell::Mode::Task, guarded_read(storage_get_status));
  d.add("storage_export_leads", store, guarded(storage_export_leads));
  d.add("storage_move", store, guarded(storage_move));
  d.add("storage_rename", store, guarded(storage_rename));
  d.add("storage_create_folder", store, guarded(storage_create_folder));
  d.add("storage_delete", store, guarded(storage_delete));
  d.add("storage_get_download_url", shell::Mode::Task, guarded_read(storage_get_download_url));
}

}  // namespace commands
