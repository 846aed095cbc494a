// The presort answers: bundles, exclusions, the run summary, the preview statistics and the
// two export results, with their JSON writers (keys in field order; single-precision numbers
// in their shortest form). Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/json.h"
#include "presort/types.h"

namespace records {

struct PresortExportResult {
  std::string file_path;
  std::uint64_t total_leads = 0;
  std::uint64_t presorted_count = 0;
  std::uint64_t excluded_count = 0;
  std::uint64_t bundle_count = 0;
  std::vector<presort::PresortBundle> bundles;
  presort::PresortSummary statistics;
};

struct CloudPresortExportResult {
  std::string cloud_path;
  std::string download_url;
  std::uint64_t total_leads = 0;
  std::uint64_t presorted_count = 0;
  std::uint64_t excluded_count = 0;
  std::uint64_t bundle_count = 0;
  std::vector<presort::PresortBundle> bundles;
  presort::PresortSummary statistics;
};

// The shortest decimal that reads back as the same float (null when not finite).
codec::Json single_precision(float f);

codec::Json encode(const presort::PresortBundle& bundle);
codec::Json encode(const presort::ExcludedAddress& excluded);
codec::Json encode(const presort::PresortSummary& summary);
codec::Json encode(const presort::PresortStatistics& statistics);
codec::Json encode(const PresortExportResult& result);
codec::Json encode(const CloudPresortExportResult& result);

}  // namespace records
