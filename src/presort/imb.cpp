/*
 * Builds the digit fields of one piece's barcode from its address parts, Mailer ID and serial, and
 * joins them into one string. Validation assembles the routing code, then tests each field and
 * stops at the first failure.
 */
#include "presort/imb.h"

#include <fmt/format.h>

#include <algorithm>

namespace presort {
namespace {

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ImbFields::fmt() const { return barcode_id + service_type + mailer_id + serial_number + routing_code; }

kv::Result<ImbFields> validate_imb_fields(std::string_view mailer_id, std::string_view serial_number,
                                          std::string_view zip, const std::optional<std::string>& zip4,
                                          const std::optional<std::string>& delivery_point, bool marketing) {
  std::string routing(zip);
  // The delivery point counts only behind a ZIP+4: 12345, 6789 and 01 give 11 digits, but 12345
  // and 01 without a ZIP+4 stay at 5.
  if (zip4 && !zip4->empty()) {
    routing += *zip4;
    if (delivery_point && !delivery_point->empty()) routing += *delivery_point;
  }
  std::string service = marketing ? "080" : "040";
  if (service.size() != 3 || !all_digits(service)) return kv::fail("Service type must be exactly 3 digits");
  if ((mailer_id.size() != 9 && mailer_id.size() != 6) || !all_digits(mailer_id))
    return kv::fail("Mailer ID must be 6 or 9 digits");
  // Mailer ID and serial share 15 digits, 6 + 9 or 9 + 6, which keeps the tracking code at 2 + 3 +
  // 15 = 20.
  std::size_t serial_width = mailer_id.size() == 6 ? 9 : 6;
  if (serial_number.size() != serial_width || !all_digits(serial_number))
    return kv::fail(fmt::format("Serial number must be {} digits for {}-digit mailer ID", serial_width, mailer_id.size()));
  auto n = routing.size();
  if ((n != 0 && n != 5 && n != 9 && n != 11) || !all_digits(routing))
    return kv::fail("Routing code must be 0, 5, 9, or 11 digits");
  return ImbFields{"00", std::move(service), std::string(mailer_id), std::string(serial_number), std::move(routing)};
}

}  // namespace presort
