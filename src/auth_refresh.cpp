#include "auth_refresh.h"

namespace auth {

void start_session_refresh_task(shell::App&, std::shared_ptr<AuthManager>, db::app_db::AppDatabase) {
  // Renewal arrives with sign-in; nothing to refresh while nobody can be signed in.
}

}  // namespace auth
