/*
 * Writes listing entries, upload answers and the storage status as JSON objects, with keys in the
 * order they are assigned. Optional fields go through codec::opt, so their keys are present even
 * without a value.
 */
#include "records/storage.h"

namespace records {

using codec::Json;

Json encode(const StorageEntry& e) {
  Json out = Json::object();
  out["name"] = e.name;
  out["path"] = e.path;
  // Every type other than Folder is written as "file", including an enumerator added later.
  out["type"] = e.type == StorageEntry::Type::Folder ? "folder" : "file";
  out["size"] = codec::opt(e.size);
  out["modified_at"] = codec::opt(e.modified_at);
  out["is_default_folder"] = e.is_default_folder;
  out["is_personal_folder"] = e.is_personal_folder;
  return out;
}

Json encode(const StoredFile& f) {
  Json out = Json::object();
  out["path"] = f.path;
  out["size_bytes"] = f.size_bytes;
  out["download_url"] = codec::opt(f.download_url);
  return out;
}

Json encode(const StorageStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["provider"] = s.provider;
  out["used_bytes"] = s.used_bytes;
  out["used_formatted"] = s.used_formatted;
  return out;
}

}  // namespace records
