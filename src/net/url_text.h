// URLs as error texts may show them, and which transports a service URL may use. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace net {

// The URL without user-info, query and fragment.
std::string redact_url(std::string_view url);

// How far a service URL may be trusted with a secret: https to any host, or plain http to a
// loopback host (localhost, [::1], 127.0.0.0/8), where nothing crosses a network.
enum class UrlTransport { Invalid, Https, LoopbackHttp, Insecure };
UrlTransport url_transport(std::string_view url);
// Https or LoopbackHttp.
inline bool secure_or_loopback(std::string_view url) {
  auto t = url_transport(url);
  return t == UrlTransport::Https || t == UrlTransport::LoopbackHttp;
}

}  // namespace net
