// The digits of a USPS Intelligent Mail barcode for one piece: the 20-digit tracking code
// (barcode id, service type, Mailer ID, serial number) and the routing code. Digits only: no
// bars and no check code. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace presort {

struct ImbFields {
  std::string barcode_id;    // "00"
  std::string service_type;  // "080" Marketing Mail, "040" First-Class
  std::string mailer_id;     // 6 or 9 digits
  std::string serial_number; // 9 or 6 digits
  std::string routing_code;  // 0, 5, 9 or 11 digits

  // The five fields without separators: 20, 25, 29 or 31 digits.
  std::string fmt() const;
};

// Checks in order: service type, Mailer ID, serial number width, routing code; the first
// failure's text ("Mailer ID must be 6 or 9 digits", ...) is the error.
kv::Result<ImbFields> validate_imb_fields(std::string_view mailer_id, std::string_view serial_number,
                                          std::string_view zip, const std::optional<std::string>& zip4,
                                          const std::optional<std::string>& delivery_point, bool marketing);

}  // namespace presort
