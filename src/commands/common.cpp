#include "commands/common.h"

#include <exception>

namespace commands {

namespace {

template <class T>
std::function<kv::Result<T>(shell::Invocation&)> fenced(kv::Result<T> (*body)(shell::Invocation&)) {
  return [body](shell::Invocation& in) -> kv::Result<T> {
    try {
      return body(in);
    } catch (const std::exception& e) {
      return kv::fail(e.what());
    } catch (...) {
      return kv::fail("unexpected error");
    }
  };
}

}  // namespace

shell::CommandBody guarded(kv::Result<codec::Json> (*body)(shell::Invocation&)) { return fenced(body); }

shell::EncodedCommandBody guarded(kv::Result<shell::EncodedJson> (*body)(shell::Invocation&)) { return fenced(body); }

kv::Result<keystore::Key> tenant_key(const AppState& state, const std::string& tenant_id) {
  if (!state.keystore) return kv::fail(std::string(kNoKeystore));
  return TRY(state.keystore->get_or_create_tenant_key(tenant_id));
}

void announce(const AppState& state, const std::string& tenant_id, webhooks::WebhookEvent event,
              const codec::Json& data) {
  if (!state.webhook_client || !state.keystore) return;
  webhooks::trigger_webhooks(*state.webhook_client, state.app_db, *state.keystore, tenant_id, event, data);
}

}  // namespace commands
