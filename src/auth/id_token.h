// ID-token validation: compact form, RS256 signature against the provider's published keys
// (found through its discovery document and cached per issuer), the claims record, expiry,
// issuer and audience. Safe from any thread; the key cache has its own lock.
#pragma once

#include <string_view>

#include "auth/session.h"

namespace auth {

// A UserInfo, or TokenValidation with the description of the fault. May fetch the keys.
AuthResult<UserInfo> decode_id_token(std::string_view token, const AuthConfig& config);

// The claims record of a payload text under the given namespace of custom claims.
kv::Result<Auth0Claims, std::string> read_claims(std::string_view payload_json, std::string_view claims_namespace);

UserInfo user_info_from(Auth0Claims claims);

}  // namespace auth
