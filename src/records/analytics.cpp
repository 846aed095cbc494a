/*
 * Writes analytics results as JSON, reads them back, and builds the text that identifies a filter
 * in the cache. The encoders and decoders are pairs: a key written by one must be read under the
 * same name by the other, or cached results stop decoding. The cache-key text is assembled by hand
 * instead of through the JSON writer, so its key order, spacing and escapes are fixed here. The
 * same filter and arguments therefore give the same text.
 */
#include "records/analytics.h"

#include <fmt/format.h>

#include "records/encode.h"

namespace records {
namespace {

using codec::Json;
using codec::opt;

// Appends the text in quotes. Quotes and backslashes must be escaped, or a value containing them
// could imitate the surrounding structure and make two different filters share a key.
void put_key_string(std::string& out, std::string_view s) {
  out += '"';
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and pass the test for control characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// An absent text gives null without quotes, which stays distinct from the empty text "" and from
// the text "null" in quotes.
void put_key_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) put_key_string(out, *s);
  else out += "null";
}

// An absent list gives null and an empty one gives [], so the two have different keys. Elements
// keep their order and duplicates, so the same values in another order also give a different key.
void put_key_list(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    put_key_string(out, (*list)[i]);
  }
  out += ']';
}

}  // namespace

Json encode(const ChartDataPoint& v) {
  Json out = Json::object();
  out["label"] = v.label;
  out["value"] = v.value;
  return out;
}

Json encode(const TimeSeriesPoint& v) {
  Json out = Json::object();
  out["date"] = v.date;
  out["value"] = v.value;
  return out;
}

Json encode(const TimeSeriesPointV2& v) {
  Json out = Json::object();
  out["date"] = v.date;
  out["value"] = v.value;
  out["case_type"] = opt(v.case_type);
  return out;
}

Json encode(const SummaryStats& v) {
  Json out = Json::object();
  out["cases_filed_this_week"] = v.cases_filed_this_week;
  out["cases_filed_this_month"] = v.cases_filed_this_month;
  out["cases_filed_this_year"] = v.cases_filed_this_year;
  out["avg_daily_criminal"] = v.avg_daily_criminal;
  out["avg_daily_traffic"] = v.avg_daily_traffic;
  out["avg_daily_civil"] = v.avg_daily_civil;
  return out;
}

// Nested records go through their own encoders, so a key changed in one of them changes the
// bundle's JSON too.
Json encode(const AnalyticsBundle& v) {
  Json out = Json::object();
  out["summary"] = encode(v.summary);
  out["by_type"] = encode_list(v.by_type);
  out["by_county"] = encode_list(v.by_county);
  out["by_court"] = encode_list(v.by_court);
  out["over_time"] = encode_list(v.over_time);
  out["top_charges"] = encode_list(v.top_charges);
  out["top_plaintiffs"] = encode_list(v.top_plaintiffs);
  out["case_status"] = encode_list(v.case_status);
  out["generated_at"] = v.generated_at;
  return out;
}

// A filter with nothing set gives
// {"case_types":null,"counties":null,"courts":null,"date_from":null,"date_to":null}. Changing the
// order or spacing gives each filter a new key, so results stored under the old text are no longer
// found.
std::string cache_key_text(const AnalyticsFilterRequest& f) {
  std::string out = "{\"case_types\":";
  put_key_list(out, f.case_types);
  out += ",\"counties\":";
  put_key_list(out, f.counties);
  out += ",\"courts\":";
  put_key_list(out, f.courts);
  out += ",\"date_from\":";
  put_key_opt(out, f.date_from);
  out += ",\"date_to\":";
  put_key_opt(out, f.date_to);
  out += '}';
  return out;
}

// The arguments are told apart by position only, so callers must keep their order. With 10, true
// and an absent text the result is [{filter},10,true,null].
std::string cache_key_text(const AnalyticsFilterRequest& filter, const std::vector<CacheKeyArg>& args) {
  std::string out = "[" + cache_key_text(filter);
  for (const auto& arg : args) {
    out += ',';
    // The last branch assumes the optional text is the one alternative left; a type added to
    // CacheKeyArg needs its own branch, or std::get throws.
    if (auto* i = std::get_if<std::int32_t>(&arg)) out += std::to_string(*i);
    else if (auto* b = std::get_if<bool>(&arg)) out += *b ? "true" : "false";
    else put_key_opt(out, std::get<std::optional<std::string>>(arg));
  }
  return out + "]";
}

}  // namespace records

using namespace records;

// Besides the object, the reader accepts an array of the values in the order of these calls, such
// as ["Theft",12]. The decoders below work alike, so reordering their calls changes the meaning of
// arrays.
kv::Result<ChartDataPoint, std::string> codec::Decode<ChartDataPoint>::from(const codec::Value& v) {
  ChartDataPoint p;
  auto r = codec::ObjectReader(v, "struct ChartDataPoint").required("label", p.label).required("value", p.value).accept_array().finish();
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

kv::Result<TimeSeriesPoint, std::string> codec::Decode<TimeSeriesPoint>::from(const codec::Value& v) {
  TimeSeriesPoint p;
  auto r = codec::ObjectReader(v, "struct TimeSeriesPoint").required("date", p.date).required("value", p.value).accept_array().finish();
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

// case_type may be missing, which leaves it empty; the writer puts null there in that case.
kv::Result<TimeSeriesPointV2, std::string> codec::Decode<TimeSeriesPointV2>::from(const codec::Value& v) {
  TimeSeriesPointV2 p;
  auto r = codec::ObjectReader(v, "struct TimeSeriesPointV2")
               .required("date", p.date)
               .required("value", p.value)
               .optional("case_type", p.case_type)
               .accept_array()
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

kv::Result<SummaryStats, std::string> codec::Decode<SummaryStats>::from(const codec::Value& v) {
  SummaryStats s;
  auto r = codec::ObjectReader(v, "struct SummaryStats")
               .required("cases_filed_this_week", s.cases_filed_this_week)
               .required("cases_filed_this_month", s.cases_filed_this_month)
               .required("cases_filed_this_year", s.cases_filed_this_year)
               .required("avg_daily_criminal", s.avg_daily_criminal)
               .required("avg_daily_traffic", s.avg_daily_traffic)
               .required("avg_daily_civil", s.avg_daily_civil)
               .accept_array()
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return s;
}

// The nested summary and lists are decoded as part of this record, so one bad point anywhere
// refuses the whole bundle.
kv::Result<AnalyticsBundle, std::string> codec::Decode<AnalyticsBundle>::from(const codec::Value& v) {
  AnalyticsBundle b;
  auto r = codec::ObjectReader(v, "struct AnalyticsBundle")
               .required("summary", b.summary)
               .required("by_type", b.by_type)
               .required("by_county", b.by_county)
               .required("by_court", b.by_court)
               .required("over_time", b.over_time)
               .required("top_charges", b.top_charges)
               .required("top_plaintiffs", b.top_plaintiffs)
               .required("case_status", b.case_status)
               .required("generated_at", b.generated_at)
               .accept_array()
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return b;
}

// In the array form the order is date_from, date_to, counties, case_types, courts, which is not
// the order of the cache key: case types come fourth here but first there.
kv::Result<AnalyticsFilterArg, std::string> codec::Decode<AnalyticsFilterArg>::from(const codec::Value& v) {
  AnalyticsFilterArg a;
  // A reference into the result, so the values read below land in the record that is returned.
  auto& f = a.filter;
  auto r = codec::ObjectReader(v, "struct AnalyticsFilterRequest")
               .optional("date_from", f.date_from)
               .optional("date_to", f.date_to)
               .optional("counties", f.counties)
               .optional("case_types", f.case_types)
               .optional("courts", f.courts)
               .accept_array()
               .finish();
  if (!r) return std::unexpected(std::move(r).error());
  return a;
}
