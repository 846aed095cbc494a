#include "storage/quota.h"

#include "db/app_db/storage.h"

namespace storage::quota {

StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta) {
  auto r = db::app_db::storage::update_storage_usage(pool, tenant_id, byte_delta, file_delta);
  if (!r) return std::unexpected(StorageError::api_error(r.error().text()));
  return {};
}

}  // namespace storage::quota
