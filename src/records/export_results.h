// Results and progress of the lead exports: the "export:progress" payload and the answers of
// the file and cloud exports, with their JSON writers (keys in field order). Plain data;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "codec/json.h"

namespace records {

// Payload of "export:progress"; `step` is "fetching" or "gender".
struct ExportProgress {
  std::uint64_t current = 0;  // 1-based lead position, 0 in phase events
  std::uint64_t total = 0;
  std::string message;
  std::string step;
};

struct ExportFileResult {
  std::string file_path;  // as the caller sent it
  std::uint64_t count = 0;
};

struct CloudExportResult {
  std::string cloud_path;  // "exports/..."
  std::string download_url;
  std::uint64_t count = 0;
};

codec::Json encode(const ExportProgress& p);
codec::Json encode(const ExportFileResult& r);
codec::Json encode(const CloudExportResult& r);

}  // namespace records
