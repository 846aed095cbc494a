#include "storage/providers/kestrelvane.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/time.h"
#include "storage/paths.h"

namespace storage::providers {
namespace {

// The store's failure as the storage error every command answers: a refusal for load (the
// client's gate, or the store's 503 / 429 / SlowDown) is Busy, a request that never reached it
// (connect, DNS, TLS) Unreachable. The store's status and code go to the error's cause only;
// a change whose outcome is unknown stays marked.
StorageError api(const s3::Failure& f) {
  using Kind = s3::Failure::Kind;
  StorageError e = StorageError::api_error(f.summary());
  if (f.kind == Kind::Busy || (f.kind == Kind::Service && (f.http_status == 503 || f.http_status == 429 ||
                                                           f.code == "SlowDown")))
    e = StorageError::busy(f.debug());
  else if (f.kind == Kind::Dispatch)
    e = StorageError::unreachable(f.debug());
  e.cause = f.debug();
  e.outcome_unknown = f.outcome_unknown;
  return e;
}

std::string listing_prefix(const std::string& key) { return key.ends_with('/') ? key : key + "/"; }

// The key without trailing "/", then the text after its last "/".
std::string entry_name(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string_view strip_prefix(std::string_view key, std::string_view prefix) {
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return key;
}

// What an entry of a listing costs to keep, and a name in the set of folder names.
std::size_t held_bytes(const records::StorageEntry& e) {
  return sizeof e + e.name.size() + e.path.size() + (e.modified_at ? e.modified_at->size() : 0);
}
std::size_t name_bytes(const std::string& name) { return sizeof(std::string) + 4 * sizeof(void*) + name.size(); }

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

constexpr std::uint64_t kOneWeek = 604800;

}  // namespace

std::optional<std::string> format_modified(std::string_view t) {
  auto at = core::parse_rfc3339(t);
  if (!at) return std::nullopt;
  // Whole microseconds, then "+00:00" as "Z" and the fraction's trailing zeros dropped.
  std::string out = core::rfc3339_utc(std::chrono::floor<std::chrono::microseconds>(*at));
  out.resize(out.size() - 6);
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + "Z";
}

StorageResult<std::shared_ptr<HostedStorageProvider>> HostedStorageProvider::create(std::string_view tenant_id) {
  auto settings = core::hosted_storage_settings(tenant_id);
  // The cause makes the command log its refusal once, as it logs the store's; it names no host.
  auto refused = [](std::string text, std::string cause) {
    auto e = StorageError::config_error(std::move(text));
    e.cause = std::move(cause);
    return std::unexpected(std::move(e));
  };
  if (!settings) return refused(settings.error().text, "the store's settings are incomplete");
  auto client = s3::Client::create(s3::ClientConfig{settings->endpoint, settings->region,
                                                    {settings->access_key_id, settings->secret_access_key},
                                                    settings->bucket});
  if (!client) return refused(client.error().text, "the endpoint is not http(s)://host[:port] with a host name");
  return std::make_shared<HostedStorageProvider>(settings->bucket, settings->key_prefix, std::move(*client));
}

std::string HostedStorageProvider::object_key(std::string_view path) const {
  path = trim_leading(path);
  if (path.empty()) return key_prefix_;
  return key_prefix_ + "/" + std::string(path);
}

StorageResult<std::vector<records::StorageEntry>> HostedStorageProvider::list_files(std::string_view path) const {
  using records::StorageEntry;
  const std::string prefix = listing_prefix(object_key(path));
  std::vector<StorageEntry> folders, files;  // common prefixes first, then objects in key order
  std::unordered_set<std::string> folder_names;
  std::size_t held = 0;  // bytes of the entries and names kept so far, about
  auto listed = client_->list_pages({prefix, std::string("/"), std::nullopt, std::nullopt}, [&](s3::ListPage& page) {
    // Only what lies below the asked folder is shown; anything else the store sends is dropped.
    for (const auto& p : page.common_prefixes) {
      if (p.empty() || !p.starts_with(prefix)) continue;
      std::string name = entry_name(p);
      if (name.empty() || folder_names.contains(name)) continue;
      folder_names.insert(name);
      StorageEntry e;
      e.name = name;
      e.path = "/" + std::string(normalize(strip_prefix(p, key_prefix_)));
      e.type = StorageEntry::Type::Folder;
      e.is_default_folder = is_default_folder_name(name);
      held += held_bytes(e) + name_bytes(name);
      folders.push_back(std::move(e));
    }
    for (const auto& o : page.objects) {
      if (o.key.empty() || !o.key.starts_with(prefix)) continue;
      StorageEntry e;
      e.name = entry_name(o.key);
      if (e.name.empty()) continue;
      if (o.key.ends_with('/')) {
        std::string_view bare = o.key;
        while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
        if (o.key == prefix || std::string(bare) + "/" == prefix) continue;
        if (folder_names.contains(e.name)) continue;
        folder_names.insert(e.name);
        e.path = "/" + std::string(normalize(strip_prefix(o.key, key_prefix_)));
        e.type = StorageEntry::Type::Folder;
        e.modified_at = o.last_modified ? format_modified(*o.last_modified) : std::nullopt;
        e.is_default_folder = is_default_folder_name(e.name);
        held += held_bytes(e) + name_bytes(e.name);
        files.push_back(std::move(e));
      } else {
        e.path = "/" + std::string(trim_leading(strip_prefix(o.key, key_prefix_)));
        e.type = StorageEntry::Type::File;
        e.size = o.size.value_or(0);
        e.modified_at = o.last_modified ? format_modified(*o.last_modified) : std::nullopt;
        held += held_bytes(e);
        files.push_back(std::move(e));
      }
    }
    return held <= kListingHeldBytes;
  });
  if (!listed) return std::unexpected(api(listed.error()));
  if (held > kListingHeldBytes)
    return std::unexpected(StorageError::api_error(
        fmt::format("the store's listing holds more than {} MiB of names", kListingHeldBytes >> 20)));
  for (auto& f : files) folders.push_back(std::move(f));
  return folders;
}

StorageResult<void> HostedStorageProvider::upload_file(std::string_view path, std::vector<std::uint8_t> data,
                                                       std::string_view content_type) const {
  if (s3::has_control_characters(content_type))
    return std::unexpected(StorageError::api_error("Invalid content type: control characters are not allowed"));
  auto r = client_->put_object(object_key(path), data, std::string(content_type));
  if (!r) return std::unexpected(api(r.error()));
  return {};
}

StorageResult<std::vector<std::uint8_t>> HostedStorageProvider::download_file(std::string_view path) const {
  const std::string key = object_key(path);
  const auto too_large = [](std::optional<std::int64_t> size) {
    return std::unexpected(StorageError::api_error(
        fmt::format("File too large to download: {} bytes (the limit is {} bytes)",
                    size ? std::to_string(*size) : fmt::format("more than {}", kDownloadLimitBytes),
                    kDownloadLimitBytes)));
  };
  // A 404 to the HEAD, which has no body, cannot tell a missing file from a missing bucket:
  // the GET's answer does.
  auto head = client_->head_object(key);
  if (!head && !head.error().is_no_such_key()) return std::unexpected(api(head.error()));
  if (head && *head && **head > kDownloadLimitBytes) return too_large(**head);
  auto r = client_->get_object(key, kDownloadLimitBytes);
  if (!r && r.error().too_large) return too_large(r.error().announced_length);
  if (r) return std::move(*r);
  const auto& f = r.error();
  if (f.kind == s3::Failure::Kind::Service && (f.code == "NoSuchKey" || (f.http_status == 404 && f.code.empty())))
    return std::unexpected(StorageError::not_found(std::string(path)));
  if (f.kind == s3::Failure::Kind::Response && f.detail == "streaming error")
    return std::unexpected(StorageError::api_error("streaming error"));
  return std::unexpected(api(f));
}

StorageResult<Deleted> HostedStorageProvider::remove(std::string_view path, const OnRemoved& on_removed) const {
  const std::string_view trimmed = normalize(path);
  if (trimmed.empty()) return std::unexpected(StorageError::cannot_delete_default("/"));
  if (is_default_folder_name(trimmed)) return std::unexpected(StorageError::cannot_delete_default(std::string(trimmed)));
  const std::string key = object_key(path);
  // Only a listing that succeeded and found nothing below the path makes it a file.
  const bool folder = path.ends_with('/') || TRY(any_below(listing_prefix(key)));
  Deleted done;
  // What is gone but not yet reported; reported every few objects, so a stop part-way leaves
  // at most that many unreported.
  Tally step;
  int step_objects = 0;
  auto report = [&]() -> bool {
    const Tally t = std::exchange(step, {});
    step_objects = 0;
    if (!on_removed || (t.bytes == 0 && t.files == 0)) return true;
    auto r = on_removed(t);
    if (!r && !done.stopped_by) done.stopped_by = std::move(r.error());
    return r.has_value();
  };
  auto gone = [&](std::int64_t bytes, std::int64_t files) {
    done.bytes += bytes;
    done.files += files;
    step.bytes += bytes;
    step.files += files;
  };
  if (!folder) {
    auto size = client_->head_object(key);
    if (auto r = client_->delete_object(key); !r) return std::unexpected(api(r.error()));
    if (size && *size) gone(**size, 1);
    // A failed HEAD, or one without a length: what left is not known.
    else if (size || !size.error().is_no_such_key()) done.uncounted = true;
    report();
    return done;
  }
  // Page by page: each page's objects go before the next page is asked for.
  const std::string prefix = listing_prefix(key);
  bool deleted_any = false, stopped = false;
  auto listed = client_->list_pages({prefix, std::nullopt, std::nullopt, std::nullopt}, [&](s3::ListPage& page) {
    for (const auto& o : page.objects) {
      if (o.key.empty() || !o.key.starts_with(prefix)) continue;
      if (auto r = client_->delete_object(o.key); !r) {
        done.stopped_by = api(r.error());
        // The object may be gone: what left is not known.
        if (done.stopped_by->outcome_unknown) done.uncounted = true;
        report();
        stopped = true;
        return false;
      }
      deleted_any = true;
      if (!o.key.ends_with('/')) gone(o.size.value_or(0), 1);
      if (++step_objects >= kReportEvery && !report()) {
        stopped = true;
        return false;
      }
    }
    return true;
  });
  done.part_gone = deleted_any && (stopped || !listed);
  if (stopped) return done;
  // A listing that failed before anything went deletes nothing; a later failure stops the
  // deletion where it is.
  if (!listed && !deleted_any) return std::unexpected(api(listed.error()));
  if (!listed) done.stopped_by = api(listed.error());
  report();
  return done;
}

StorageResult<void> HostedStorageProvider::create_folder(std::string_view path) const {
  const std::string marker = object_key(normalize(path)) + "/";
  auto r = client_->put_object(marker, {}, std::nullopt);
  if (!r) return std::unexpected(api(r.error()));
  return {};
}

StorageResult<void> HostedStorageProvider::rename(std::string_view path, std::string_view new_name) const {
  const std::string_view trimmed = normalize(path);
  const auto slash = trimmed.rfind('/');
  const std::string target = slash == std::string_view::npos
                                 ? std::string(new_name)
                                 : std::string(trimmed.substr(0, slash)) + "/" + std::string(new_name);
  return move_file(trimmed, target);
}

StorageResult<void> HostedStorageProvider::move_file(std::string_view from, std::string_view to) const {
  const std::string source = object_key(from);
  const std::string target = object_key(to);
  // Copying an object onto itself and then deleting the source would lose it.
  if (source == target) return {};
  if (!TRY(exists(from))) return std::unexpected(StorageError::not_found(std::string(from)));
  // The copy would replace a file at the target. The store offers no copy that fails when the
  // target exists, so a file written there between this check and the copy is still replaced.
  if (TRY(object_size(to))) return std::unexpected(StorageError::already_exists(entry_name(target)));
  if (auto r = client_->copy_object(source, target); !r) return std::unexpected(api(r.error()));
  if (auto r = client_->delete_object(source); !r) {
    // The copy stands beside the source: what the counters hold no longer tells the store's contents.
    auto e = api(r.error());
    e.outcome_unknown = true;
    return std::unexpected(std::move(e));
  }
  return {};
}

StorageResult<std::int64_t> HostedStorageProvider::get_size(std::string_view path) const {
  const std::string key = object_key(path);
  auto head = client_->head_object(key);
  if (head) return head->value_or(0);
  if (!head.error().is_no_such_key()) return std::unexpected(api(head.error()));
  return TRY(tally(path)).bytes;
}

StorageResult<Tally> HostedStorageProvider::tally(std::string_view folder) const {
  // Sums only: no object is kept past its page.
  Tally t;
  const std::string prefix = listing_prefix(object_key(folder));
  auto listed = client_->list_pages({prefix, std::nullopt, std::nullopt, std::nullopt}, [&](s3::ListPage& page) {
    for (const auto& o : page.objects) {
      if (!o.key.starts_with(prefix) || o.key.ends_with('/')) continue;
      t.bytes += o.size.value_or(0);
      t.files += 1;
    }
    return true;
  });
  if (!listed) return std::unexpected(api(listed.error()));
  return t;
}

StorageResult<bool> HostedStorageProvider::exists(std::string_view path) const {
  std::string key = object_key(path);
  auto head = client_->head_object(key);
  if (head) return true;
  if (!head.error().is_no_such_key()) return std::unexpected(api(head.error()));
  // A folder marker is the first object of a listing below the folder.
  while (!key.empty() && key.back() == '/') key.pop_back();
  return any_below(key + "/");
}

StorageResult<bool> HostedStorageProvider::any_below(const std::string& prefix) const {
  auto page = client_->list_objects_v2(s3::ListRequest{prefix, std::nullopt, 1, std::nullopt});
  if (!page) return std::unexpected(api(page.error()));
  return page->key_count.value_or(static_cast<std::int64_t>(page->objects.size())) > 0 || !page->objects.empty();
}

StorageResult<std::optional<std::string>> HostedStorageProvider::get_download_url(std::string_view path,
                                                                                  std::uint64_t expires_secs) const {
  if (expires_secs > kOneWeek)
    return std::unexpected(StorageError::api_error("`expires_in` must be no longer than one week"));
  if (expires_secs < 1) return std::unexpected(StorageError::api_error("`expires_in` must be at least one second"));
  return std::optional<std::string>(
      client_->presign_get(object_key(path), expires_secs, std::chrono::system_clock::now()));
}

StorageResult<std::optional<std::int64_t>> HostedStorageProvider::object_size(std::string_view path) const {
  auto head = client_->head_object(object_key(path));
  if (head) return std::optional<std::int64_t>(head->value_or(0));
  if (head.error().is_no_such_key()) return std::optional<std::int64_t>();
  return std::unexpected(api(head.error()));
}

}  // namespace storage::providers
