// Standard base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: only canonical
// text is accepted. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of canonical base64 text. Errors name the offset and the fault, never the text.
kv::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace crypto
