/*
 * Posts the two OAuth grants, authorization code and refresh token, to the configured token
 * endpoint. Both build a form and go through post_token_request, which sorts failures into network
 * and token-exchange errors; the code grant also depends on the pending sign-in held by
 * AuthManager.
 */
#include "auth/tokens.h"

#include "auth/http.h"

namespace auth {
namespace {

AuthError exchange_error(std::string detail) { return {AuthError::Kind::TokenExchange, std::move(detail)}; }

// Any status outside 200 to 299 becomes a TokenExchange error made of the caller's prefix and the
// raw reply body.
AuthResult<TokenResponse> post_token_request(const AuthConfig& config, const http::Form& form,
                                             std::string_view refusal_prefix) {
  auto reply = http::post_form(config.token_endpoint(), form);
  if (!reply) return std::unexpected(AuthError{AuthError::Kind::Network, reply.error().text});
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(exchange_error(std::string(refusal_prefix) + reply->body));
  auto tokens = parse_token_response(reply->body);
  if (!tokens) return std::unexpected(exchange_error(tokens.error()));
  return std::move(*tokens);
}

}  // namespace

AuthResult<TokenResponse> exchange_code(AuthManager& auth, const std::string& code, const std::string& state) {
  // State and verifier are read together, so they always belong to the same attempt.
  auto pending = auth.pending_copy();
  // This runs before any request, so a missing or different attempt costs no network call and
  // leaves the pending values alone.
  if (!pending || pending->state != state) return std::unexpected(oauth_flow("State mismatch"));
  const std::optional<PkceChallenge> pkce = pending->pkce;
  http::Form form{{"grant_type", "authorization_code"},
                  {"client_id", auth.config.client_id},
                  {"code", code},
                  {"redirect_uri", auth.config.redirect_uri},
                  {"code_verifier", pkce->verifier}};
  auto tokens = TRY(post_token_request(auth.config, form, "Token exchange failed: "));
  // A failed request has already returned above, leaving the attempt pending. The state is passed
  // because another sign-in may have begun during the call.
  auth.clear_pending_if(state);
  return tokens;
}

AuthResult<TokenResponse> refresh_tokens(const AuthConfig& config, const std::string& refresh_token) {
  http::Form form{{"grant_type", "refresh_token"}, {"client_id", config.client_id}, {"refresh_token", refresh_token}};
  return post_token_request(config, form, "Token refresh failed: ");
}

}  // namespace auth
