/*
 * Builds the JSON trees for presort data from the inside out: an export result's writer sets its
 * own path keys, then put_counts adds the totals, the bundles and the nested summary. Keys come
 * out in the order they are assigned, so moving an assignment changes the output. Percentages go
 * through single_precision so that widening them to double adds no stray digits.
 */
#include "records/presort.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace records {
namespace {

// The element type picks the encode overload, which the header declares ahead of this template. An
// empty vector gives [] rather than null, because out starts as an array.
template <class T>
codec::Json list(const std::vector<T>& items) {
  codec::Json out = codec::Json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace


// Widening 0.1f straight to double would print 0.10000000149011612. Here to_chars gives the
// shortest text for the float, "0.1", and strtod reads that as the double nearest to 0.1, which
// prints as 0.1. NaN and the infinities have no JSON number, so they become null.
codec::Json single_precision(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  // One byte is held back for the terminator: to_chars writes none and strtod needs it.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  if (ec != std::errc()) return nullptr;
  *end = '\0';
  // As a double these digits are again the shortest form, so the writer keeps them.
  return std::strtod(buf, nullptr);
}

codec::Json encode(const presort::PresortBundle& b) {
  codec::Json j = codec::Json::object();
  j["id"] = b.id;
  j["level"] = presort::json_text(b.level);
  j["zip_prefix"] = b.zip_prefix;
  // Both branches are Json because the conditional operator needs a common type; without a name
  // the key stays, as null.
  j["facility_name"] = b.facility_name ? codec::Json(*b.facility_name) : codec::Json(nullptr);
  j["piece_count"] = b.piece_count;
  j["sequence"] = b.sequence;
  j["tray_label"] = b.tray_label;
  return j;
}

codec::Json encode(const presort::ExcludedAddress& e) {
  codec::Json j = codec::Json::object();
  j["claimed_lead_id"] = e.claimed_lead_id;
  j["reason"] = e.reason;
  return j;
}

codec::Json encode(const presort::PresortSummary& s) {
  codec::Json by_level = codec::Json::object();
  for (const auto& [level, n] : s.by_level) by_level[level] = n;
  codec::Json j = codec::Json::object();
  j["total_pieces"] = s.total_pieces;
  j["by_level"] = std::move(by_level);
  j["five_digit_bundles"] = s.five_digit_bundles;
  j["three_digit_bundles"] = s.three_digit_bundles;
  j["aadc_bundles"] = s.aadc_bundles;
  j["mixed_bundles"] = s.mixed_bundles;
  j["excluded_pieces"] = s.excluded_pieces;
  j["estimated_savings_percent"] = single_precision(s.estimated_savings_percent);
  j["exclusion_reasons"] = list(s.exclusion_reasons);
  return j;
}

codec::Json encode(const presort::PresortStatistics& s) {
  codec::Json j = codec::Json::object();
  j["total_pieces"] = s.total_pieces;
  j["five_digit_count"] = s.five_digit_count;
  j["three_digit_count"] = s.three_digit_count;
  j["aadc_count"] = s.aadc_count;
  j["mixed_count"] = s.mixed_count;
  j["excluded_count"] = s.excluded_count;
  j["estimated_savings_percent"] = single_precision(s.estimated_savings_percent);
  j["meets_minimum"] = s.meets_minimum;
  j["warnings"] = s.warnings;
  return j;
}

namespace {

// Serves both export results through their shared field names, so a field that only one of them
// has must be written in that one's encode.
template <class R>
void put_counts(codec::Json& j, const R& r) {
  j["total_leads"] = r.total_leads;
  j["presorted_count"] = r.presorted_count;
  j["excluded_count"] = r.excluded_count;
  j["bundle_count"] = r.bundle_count;
  j["bundles"] = list(r.bundles);
  j["statistics"] = encode(r.statistics);
}

}  // namespace

codec::Json encode(const PresortExportResult& r) {
  codec::Json j = codec::Json::object();
  j["file_path"] = r.file_path;
  put_counts(j, r);
  return j;
}

codec::Json encode(const CloudPresortExportResult& r) {
  codec::Json j = codec::Json::object();
  j["cloud_path"] = r.cloud_path;
  j["download_url"] = r.download_url;
  put_counts(j, r);
  return j;
}

}  // namespace records
