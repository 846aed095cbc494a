// Requests to the provider's token endpoint: the code exchange of a sign-in and the
// refresh-token renewal. One HTTPS call each, no lock held; safe from any worker thread.
#pragma once

#include <string>

#include "auth/session.h"

namespace auth {

// Checks the returned state against the pending one, sends the authorization-code grant with
// the pending verifier and, once a token response was read, empties the pending values.
AuthResult<TokenResponse> exchange_code(AuthManager& auth, const std::string& code, const std::string& state);

// The refresh-token grant. A refusal carries "Token refresh failed: {body}".
AuthResult<TokenResponse> refresh_tokens(const AuthConfig& config, const std::string& refresh_token);

}  // namespace auth
