// Sending one HTML e-mail with a tenant's settings over SMTP (libcurl): the provider picks
// host, port, TLS mode and credentials. Blocking; one connection per call; safe from any
// worker thread.
#pragma once

#include <string_view>

#include "core/errors.h"
#include "core/result.h"
#include "records/email_settings.h"

namespace email {

// `settings` carries plain-text password and API key. Writes no diagnostic line.
kv::Result<void, core::EmailError> send_email(const records::EmailSettings& settings, std::string_view to,
                                              std::string_view subject, std::string_view html);

}  // namespace email
