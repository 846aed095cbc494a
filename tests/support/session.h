// Signing in and out for the tests of signed-in commands: puts a session with an access token
// and these claims into the process-wide slot, or empties it. Takes the slot's lock itself.
#pragma once

#include <optional>
#include <string>

#include "auth/session.h"

namespace test_support {

inline void sign_in(std::string sub, std::optional<std::string> email = std::nullopt,
                    std::optional<bool> email_verified = std::nullopt) {
  auth::AuthSession s;
  s.access_token = "access";
  s.claims.sub = std::move(sub);
  s.claims.email = std::move(email);
  s.claims.email_verified = email_verified;
  auth::SessionSlot::instance().store(std::move(s));
}

inline void sign_out() { auth::SessionSlot::instance().take(); }

}  // namespace test_support
