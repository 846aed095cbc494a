#include "storage/operations/exports.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "core/time.h"
#include "core/unicode.h"
#include "db/app_db/storage.h"
#include "storage/paths.h"
#include "storage/permissions.h"
#include "storage/quota.h"

namespace storage::operations::exports {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_search_ms{std::chrono::milliseconds(kNameSearchTime).count()};

// Paths this process is uploading right now, so two exports in one second pick distinct names.
std::mutex g_reserved_m;
std::set<std::string> g_reserved;

// "name_2.csv" for the second try, "name_3.csv" for the third, ...
std::string with_suffix(const std::string& name, int n) {
  if (n < 2) return name;
  const auto dot = name.ends_with(".csv") ? name.size() - 4 : name.size();
  return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

// Holds a name in g_reserved until destroyed; an emptied one holds nothing.
struct Reservation {
  std::string path;
  Reservation(std::string p) : path(std::move(p)) {}
  Reservation(Reservation&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (path.empty()) return;
    std::lock_guard lock(g_reserved_m);
    g_reserved.erase(path);
  }
};

}  // namespace

void set_name_search_time(std::chrono::milliseconds time) { g_search_ms = time.count(); }

std::string failed_upload_text(std::string_view command, const StorageError& e) {
  log_store_failure(command, e);
  return "Failed to upload to cloud storage: " + debug_text(e);
}

StorageResult<UploadedExport> upload_export(db::pg::Pool& pool, std::string_view tenant_id, std::string_view user_id,
                                            core::UserRole role, std::string_view file_name,
                                            std::vector<std::uint8_t> data, std::string_view content_type) {
  auto settings = db::app_db::storage::get_storage_settings(pool, tenant_id);
  if (!settings) return std::unexpected(StorageError::api_error(settings.error().text()));
  if (!*settings) return std::unexpected(StorageError::config_error("Storage not enabled for this tenant"));
  if (!(*settings)->enabled) return std::unexpected(StorageError::config_error("Storage is disabled for this tenant"));
  const std::string name = TRY(validate_export_filename(file_name));
  UploadedExport out;
  const std::string stamp = core::file_stamp(std::chrono::system_clock::now());
  out.file_name = stamp + "_" + name;
  out.path = "exports/" + out.file_name;
  TRY(check_path(out.path));
  TRY(check_path_permission(out.path, user_id, role, "write"));
  auto provider = TRY(make_provider(**settings));
  out.size_bytes = static_cast<std::int64_t>(data.size());
  // The lock guards only the set of names: asking the store happens outside it.
  std::optional<Reservation> reserved;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_search_ms.load());
  for (int n = 1; !reserved; ++n) {
    if (n > kNameAttempts || std::chrono::steady_clock::now() > until)
      return std::unexpected(StorageError::already_exists(out.file_name));
    const std::string file_name = stamp + "_" + with_suffix(name, n);
    const std::string path = "exports/" + file_name;
    {
      std::lock_guard lock(g_reserved_m);
      if (!g_reserved.insert(path).second) continue;
    }
    Reservation held{path};
    if (TRY(provider->object_size(path))) continue;
    out.file_name = file_name;
    out.path = path;
    reserved.emplace(std::move(held));
  }
  TRY(check_path(out.path));
  // A recount owed when the change ends is left to the next status read.
  auto change = TRY(quota::begin_change(pool, tenant_id));
  // An upload whose outcome is unknown also owes the count.
  TRY(change.settle(provider->upload_file(out.path, std::move(data), content_type)));
  // From here on the object is in the store: a failure says so. A failed counter update only
  // leaves a recount owed.
  auto stored = [](StorageError e) {
    e.object_stored = true;
    return std::unexpected(std::move(e));
  };
  (void)quota::update_usage(pool, tenant_id, out.size_bytes, 1);
  auto link = provider->get_download_url(out.path, 3600);
  if (!link) return stored(link.error());
  out.download_url = link->value_or("");
  return out;
}

}  // namespace storage::operations::exports
