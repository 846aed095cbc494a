/*
 * Turns a ZIP code into the code or label of the distribution centre that serves its first three
 * characters. A compact list of numeric prefix ranges is expanded once into a hash map with one
 * entry per prefix, and both lookups read that map. They differ on a miss: the code lookup hands
 * back the prefix, the label lookup a fixed text.
 */
#include "presort/zip_data.h"

#include <fmt/format.h>

#include <unordered_map>

namespace presort {
namespace {

struct AdcEntry {
  std::string code;
  std::string name;
  std::string state;
};

struct AdcRange {
  int first, last;  // prefixes, inclusive
  const char* code;
  const char* name;
  const char* state;
};

// Bounds are written without leading zeros because C++ reads 070 as octal 56. The code need not be
// the first prefix: 206 to 219 map to "210". The ranges do not overlap.
constexpr AdcRange kRanges[] = {
    {150, 162, "150", "PITTSBURGH", "PA"},        {163, 168, "163", "JOHNSTOWN", "PA"},
    {169, 179, "169", "HARRISBURG", "PA"},        {180, 189, "180", "LEHIGH VALLEY", "PA"},
    {190, 196, "190", "PHILADELPHIA", "PA"},      {70, 79, "070", "NEWARK", "NJ"},
    {80, 89, "080", "SOUTH JERSEY", "NJ"},        {100, 109, "100", "NEW YORK", "NY"},
    {110, 119, "110", "QUEENS", "NY"},            {120, 129, "120", "ALBANY", "NY"},
    {130, 139, "130", "SYRACUSE", "NY"},          {140, 149, "140", "BUFFALO", "NY"},
    {430, 439, "430", "COLUMBUS", "OH"},          {440, 449, "440", "CLEVELAND", "OH"},
    {450, 459, "450", "CINCINNATI", "OH"},        {900, 918, "900", "LOS ANGELES", "CA"},
    {920, 929, "920", "SAN DIEGO", "CA"},         {940, 949, "940", "SAN FRANCISCO", "CA"},
    {950, 959, "950", "SAN JOSE", "CA"},          {750, 759, "750", "DALLAS", "TX"},
    {760, 769, "760", "FORT WORTH", "TX"},        {770, 779, "770", "HOUSTON", "TX"},
    {780, 789, "780", "SAN ANTONIO", "TX"},       {320, 329, "320", "JACKSONVILLE", "FL"},
    {330, 339, "330", "MIAMI", "FL"},             {340, 349, "340", "TAMPA", "FL"},
    {600, 609, "600", "CHICAGO", "IL"},           {610, 619, "610", "ROCKFORD", "IL"},
    {480, 489, "480", "DETROIT", "MI"},           {490, 499, "490", "WESTERN MICHIGAN", "MI"},
    {300, 309, "300", "ATLANTA", "GA"},           {310, 319, "310", "MACON", "GA"},
    {10, 19, "010", "SPRINGFIELD", "MA"},         {20, 27, "020", "BOSTON", "MA"},
    {200, 205, "200", "WASHINGTON DC", "DC"},     {206, 219, "210", "BALTIMORE", "MD"},
    {220, 229, "220", "NORTHERN VIRGINIA", "VA"}, {230, 239, "230", "RICHMOND", "VA"},
    {247, 268, "250", "CHARLESTON", "WV"},
};

// Built on the first call (a function-local static: concurrent first calls wait for one build).
const std::unordered_map<std::string, AdcEntry>& adc_by_zip3() {
  static const auto table = [] {
    std::unordered_map<std::string, AdcEntry> t;
    // Padding to three digits makes 70 the key "070", which matches the text prefix of "07030". If
    // ranges overlapped, emplace would keep the earlier row.
    for (const auto& r : kRanges)
      for (int p = r.first; p <= r.last; ++p) t.emplace(fmt::format("{:03}", p), AdcEntry{r.code, r.name, r.state});
    return t;
  }();
  return table;
}

// Starting at 0, substr cannot throw, even on empty text. The view points into the caller's
// characters.
std::string_view prefix_of(std::string_view zip) { return zip.substr(0, 3); }

}  // namespace

std::string adc_for_zip3(std::string_view zip) {
  auto prefix = prefix_of(zip);
  const auto& table = adc_by_zip3();
  auto it = table.find(std::string(prefix));
  // "15213" gives prefix "152" and code "150"; "99501" has no entry and gives "995", so unlisted
  // prefixes stay distinct from one another.
  return it == table.end() ? std::string(prefix) : it->second.code;
}

std::string adc_label_for_zip3(std::string_view zip) {
  const auto& table = adc_by_zip3();
  auto it = table.find(std::string(prefix_of(zip)));
  // Here the unlisted prefixes share one label, so the label cannot tell them apart.
  if (it == table.end()) return "UNKNOWN AADC";
  return it->second.name + " " + it->second.state;
}

}  // namespace presort
