/*
 * Turns values into JSON text: a whole document in compact form, or raw bytes as an array of
 * decimal numbers.
 */
#include "codec/json.h"

namespace codec {

// ---- Writing ----------------------------------------------------------------------------

std::string dump(const Json& value) {
  try {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";  // only allocation can fail here
  }
}

std::string byte_array_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Three digits and a comma are the widest element, so the string never regrows.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const unsigned b = bytes[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  out.push_back(']');
  return out;
}

}  // namespace codec
