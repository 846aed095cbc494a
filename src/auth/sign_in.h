// The sign-in page: the "auth-login" window of the desktop module, or in --serve mode the
// system browser plus a catcher on 127.0.0.1 and [::1] at the callback port. Either way the
// redirect to the callback address is caught before it loads and handed to the one waiting
// sign-in; the catcher ignores answers whose state is not the pending one. Call
// open_auth_window from a worker thread, never from the window's main thread; the other
// functions from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/session.h"

namespace auth {

// What a navigation to the redirect address says.
struct CallbackOutcome {
  bool ok = false;
  std::string code, state;  // when ok
  std::string error;        // when not ok: the "error" parameter, or "unknown"
};

// Nothing when `url` does not begin with `redirect_uri` (the navigation may load).
std::optional<CallbackOutcome> callback_outcome(std::string_view url, std::string_view redirect_uri);

// Opens the sign-in page on a fresh authorization address and waits for the redirect;
// gives (code, state).
AuthResult<std::pair<std::string, std::string>> open_auth_window(AuthManager& auth);

// Where a --serve sign-in tells the pages its address: `opener_error` is empty when the
// system opener started, else why it could not. Set once at start.
using SignInPageListener = std::function<void(const std::string& url, const std::string& opener_error)>;
void set_sign_in_page_listener(SignInPageListener listener);

// At exit: ends the waiting sign-in (its command answers at once), closes its window or
// catcher, and refuses sign-ins from now on. True when a sign-in was waiting.
bool cancel_sign_in_for_exit();

}  // namespace auth

// The window module's entry points for the sign-in window (resolved at run time).
extern "C" {
struct KvAuthWindowRequest {
  const char* url;
  const char* title;
  int width, height;
  void* context;
  // On the window's thread, for every navigation about to happen; 1 lets it load.
  int (*on_navigation)(void* context, const char* uri);
  // Once, when the window is gone.
  void (*on_closed)(void* context);
};
typedef int (*KvAuthWindowOpen)(const KvAuthWindowRequest* request, char* error, std::size_t error_size);
typedef void (*KvAuthWindowClose)(void);
}
