// The doors of the tenant and operator commands: who is calling, from the process-wide
// session and, for the user guards, the application database. The session lock is held only
// while the session is copied, never across a database call. Safe from any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversions.h"
#include "core/result.h"
#include "core/write_watch.h"
#include "db/app_db/mod.h"

namespace guard {

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kNoEmail = "No email in session";
inline constexpr std::string_view kDevAccountRequired = "Access denied: Dev account required";
// The refusal of an answer computed for the tenant the same user has since switched away from.
inline constexpr std::string_view kTenantSwitched = "The organization was switched while this request ran; please try again.";

// The signed-in local user: every tenant statement is scoped to `tenant_id`.
struct SessionUser {
  std::string user_id;
  std::string tenant_id;       // the user's current tenant
  core::UserRole role = core::UserRole::Member;  // in the current tenant
};

// What a user guard holds the call to: the tenant the calling page shows (a command acting for
// a tenant), or any tenant (a command of the user's own: their organisations, the switch,
// their profile and invitations).
enum class For { PageTenant, AnyTenant };

// The active local user mapped to the session's subject; signed out, no mapping, no row or an
// inactive user is "Not authenticated", a failing lookup "Database error: ..." (an outage is
// not a sign-out). A session replaced while the lookups ran is looked up again as it stands.
// For PageTenant, a user whose current tenant (as the database has it) is not the one the
// calling page stated (the scope of the thread's answer check) is refused with kTenantSwitched,
// so that a page never acts for another tenant than it shows; a call without a stated tenant
// is not held to one.
kv::Result<SessionUser> load_session_user(const db::app_db::AppDatabase& db, For scope = For::PageTenant);
// load_session_user, refusing every role but admin with `refusal`.
kv::Result<SessionUser> load_session_admin(const db::app_db::AppDatabase& db, std::string_view refusal);

// The session's e-mail, capitals kept, when it is verified and on DEV_ACCOUNT_EMAILS
// (compared lower-cased, not trimmed). Reads no database.
kv::Result<std::string> require_dev_account();

// The answer check of one command on this thread: the guards note the subject of the session
// they read last (nothing when signed out) and the user guards the tenant they read, and when
// the command is done, `refusal` tells whether an answer computed for the earlier identity or
// tenant must not be given: "Not authenticated" when the session now names another subject or
// nobody, kTenantSwitched when this process switched that user's tenant away from the one read.
// A check of a command that writes is also the thread's write watch: every step that may write
// (core/write_watch.h) is refused with that text until one of them changed something, so a
// refusal means nothing was written, and once something was, a switch no longer refuses the
// answer (a session replaced or ended still does). Checks nest; a read outside any check is not
// noted. Switches made by another process are not seen here, as sessions are not; they are
// seen by the user guards of a call whose page stated its tenant (`page_tenant`; a nested check
// without one keeps its outer check's).
// A command reads its user once: a user guard called again within a check answers the user the
// first one read, while the session is the one it was read for ("Not authenticated" once not).
// Both that user and the write watch are the command's own thread's: work it hands to other
// threads (the validation pipeline's requests, the export's gender prefetch) calls no guard, gets
// the ids or names from the command, and is not watched; the pipeline writes its marks and usage
// on the command's thread once its tasks ended, the prefetch stores the genders it predicts (a
// table every tenant shares) whatever the session.
class AnswerCheck : private core::WriteWatch {
 public:
  enum class Kind { Reads, Writes };
  explicit AnswerCheck(Kind kind, std::optional<std::string> page_tenant = std::nullopt);
  ~AnswerCheck();
  AnswerCheck(const AnswerCheck&) = delete;
  AnswerCheck& operator=(const AnswerCheck&) = delete;

  // The text the answer is refused with, or nothing when it may be given.
  std::optional<std::string_view> refusal() const;
  // Notes what a guard read on this thread's innermost check, if any.
  static void note(std::optional<std::string> subject);

  // The user's tenant as a guard read it, and the switch count taken before that read.
  struct TenantRead {
    std::string user_id;
    std::string tenant_id;
    std::uint64_t switches = 0;
  };
  static void note_tenant(TenantRead read);
  // The tenant the page of this thread's innermost check stated, if any.
  static std::optional<std::string> page_tenant();

  // The user a guard already read within this thread's checks (innermost first), with the
  // subject of the session it was read for; nothing outside any check or before a read.
  struct UserRead {
    std::string subject;
    SessionUser user;
  };
  static const UserRead* user_read();
  static void note_user(UserRead read);

 private:
  friend void tenant_switched(std::string_view user_id, std::string_view tenant_id);

  std::optional<std::string_view> refusal_before_write() const override;
  void wrote() override;

  AnswerCheck* outer_;
  std::optional<core::ScopedWriteWatch> watch_;
  bool wrote_ = false;
  std::optional<std::string> subject_;
  std::optional<TenantRead> tenant_;
  std::optional<std::string> page_tenant_;
  std::optional<UserRead> user_;
};

// Tells the answer checks that the user's current tenant is now `tenant_id` (call it once the
// switch is stored): answers computed for their earlier tenant are not given. The calling
// command's own check takes the new tenant as read.
void tenant_switched(std::string_view user_id, std::string_view tenant_id);

// For tests: runs `*hook` on a user guard's thread right after it read the user's row (the
// tenant it notes), so that a test can hold the guard there; nullptr: nothing runs.
void set_user_read_hook(const std::function<void()>* hook);

// DEV_ACCOUNT_EMAILS as a list: comma-separated, blanks around entries dropped, lower-cased,
// empty entries left out. Read each time it is asked for.
std::vector<std::string> dev_account_emails();

}  // namespace guard
