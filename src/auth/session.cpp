#include "auth/session.h"

#include "core/settings.h"

namespace auth {

AuthConfig AuthConfig::from_env() {
  AuthConfig c;
  c.issuer = "https://" + core::env("AUTH0_DOMAIN").value_or("") + "/";
  c.client_id = core::env("AUTH0_CLIENT_ID").value_or("");
  c.redirect_uri = "http://localhost:8420/auth/callback";
  c.scopes = {"openid", "profile", "email", "offline_access"};
  c.audience = core::env("AUTH0_AUDIENCE");
  return c;
}

SessionSlot& SessionSlot::instance() {
  static SessionSlot slot;
  return slot;
}

}  // namespace auth
