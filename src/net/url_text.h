// URLs as error texts may show them. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace net {

// The URL without user-info, query and fragment.
std::string redact_url(std::string_view url);

}  // namespace net
