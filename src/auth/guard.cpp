#include "auth/guard.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "auth/session.h"
#include "core/settings.h"
#include "core/test_hook.h"
#include "core/unicode.h"
#include "db/app_db/users.h"

namespace guard {
namespace {

// What the guards read of the session, copied under the lock.
struct Identity {
  std::string sub;
  std::optional<std::string> email;
  bool email_verified = false;
};

// The innermost answer check of this thread.
thread_local AnswerCheck* t_check = nullptr;

// The tenant switches made in this process: how many so far, and each user's last one (its
// number and the tenant it switched to).
struct TenantSwitches {
  std::atomic<std::uint64_t> count{0};
  std::mutex m;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> last;
};

TenantSwitches& tenant_switches() {
  static TenantSwitches s;
  return s;
}

constinit core::TestHook user_read_hook;

std::optional<Identity> session_identity() {
  auto& slot = auth::SessionSlot::instance();
  std::optional<Identity> out;
  {
    auto lock = slot.lock();
    const auto& session = slot.session();
    if (!session) {
      AnswerCheck::note(std::nullopt);
      return std::nullopt;
    }
    out = Identity{session->claims.sub, session->claims.email, session->claims.email_verified.value_or(false)};
  }
  AnswerCheck::note(out->sub);
  return out;
}

using LocalIdLookup = db::app_db::DbResult<std::optional<std::string>> (*)(db::pg::Pool&, std::string_view);

kv::Result<SessionUser> lookup_user(const db::app_db::AppDatabase& db, LocalIdLookup lookup, const Identity& identity) {
  // A failing lookup says nothing about who is signed in: it answers with the database's text.
  auto local_id = lookup(*db.pool, identity.sub);
  if (!local_id) return kv::fail(local_id.error().text());
  if (!*local_id) return kv::fail(std::string(kNotAuthenticated));
  auto user = db::app_db::users::get_user(*db.pool, **local_id);
  user_read_hook.pass();
  if (!user) return kv::fail(user.error().text());
  if (!*user || !(*user)->is_active) return kv::fail(std::string(kNotAuthenticated));
  return SessionUser{(*user)->id, (*user)->tenant_id, (*user)->role};
}

// A session replaced while its user was looked up is looked up again; past this many rounds
// the call reads as signed out.
constexpr int kLookupRounds = 4;

kv::Result<SessionUser> load_user(const db::app_db::AppDatabase& db, LocalIdLookup lookup, For scope) {
  // The page shows another tenant than the user's current one: nothing is done for either.
  const auto page_mismatch = [scope](const SessionUser& user) {
    if (scope != For::PageTenant) return false;
    auto page = AnswerCheck::page_tenant();
    return page && *page != user.tenant_id;
  };
  // Read again mid-command, the user could be another tenant's (a switch meanwhile).
  if (const auto* first = AnswerCheck::user_read()) {
    if (auth::SessionSlot::instance().subject() != first->subject) return kv::fail(std::string(kNotAuthenticated));
    if (page_mismatch(first->user)) return kv::fail(std::string(kTenantSwitched));
    return first->user;
  }
  for (int round = 0; round < kLookupRounds; ++round) {
    auto identity = session_identity();
    if (!identity || !db.pool) return kv::fail(std::string(kNotAuthenticated));
    // Counted before the read, so that a switch stored after it is seen by the check.
    const std::uint64_t switches = tenant_switches().count.load();
    auto user = lookup_user(db, lookup, *identity);
    if (auth::SessionSlot::instance().subject() == identity->sub) {
      if (!user) return user;
      if (page_mismatch(*user)) return kv::fail(std::string(kTenantSwitched));
      AnswerCheck::note_tenant({user->user_id, user->tenant_id, switches});
      AnswerCheck::note_user({identity->sub, *user});
      return user;
    }
  }
  return kv::fail(std::string(kNotAuthenticated));
}

}  // namespace

AnswerCheck::AnswerCheck(Kind kind, std::optional<std::string> page_tenant)
    : outer_(t_check), page_tenant_(std::move(page_tenant)) {
  if (!page_tenant_ && outer_) page_tenant_ = outer_->page_tenant_;
  t_check = this;
  if (kind == Kind::Writes) watch_.emplace(static_cast<core::WriteWatch*>(this));
}

AnswerCheck::~AnswerCheck() {
  watch_.reset();
  t_check = outer_;
}

std::optional<std::string_view> AnswerCheck::refusal() const {
  // A session replaced or ended reads as signed out, whatever else changed.
  if (subject_ && auth::SessionSlot::instance().subject() != subject_) return kNotAuthenticated;
  // What was written was written in the tenant read: the answer tells it.
  if (wrote_) return std::nullopt;
  auto& switches = tenant_switches();
  if (!tenant_ || switches.count.load() == tenant_->switches) return std::nullopt;
  // Only a switch of this user made after the read, to another tenant, voids the answer.
  std::lock_guard lock(switches.m);
  auto it = switches.last.find(tenant_->user_id);
  if (it != switches.last.end() && it->second.first > tenant_->switches && it->second.second != tenant_->tenant_id)
    return kTenantSwitched;
  return std::nullopt;
}

std::optional<std::string_view> AnswerCheck::refusal_before_write() const {
  // A command that has written goes on: a refusal now would leave its writes half made.
  if (wrote_) return std::nullopt;
  return refusal();
}

void AnswerCheck::wrote() {
  for (AnswerCheck* c = this; c; c = c->outer_) c->wrote_ = true;
}

void AnswerCheck::note(std::optional<std::string> subject) {
  if (t_check) t_check->subject_ = std::move(subject);
}

void AnswerCheck::note_tenant(TenantRead read) {
  if (t_check) t_check->tenant_ = std::move(read);
}

std::optional<std::string> AnswerCheck::page_tenant() {
  return t_check ? t_check->page_tenant_ : std::nullopt;
}

const AnswerCheck::UserRead* AnswerCheck::user_read() {
  for (const AnswerCheck* c = t_check; c; c = c->outer_)
    if (c->user_) return &*c->user_;
  return nullptr;
}

void AnswerCheck::note_user(UserRead read) {
  if (t_check) t_check->user_ = std::move(read);
}

void tenant_switched(std::string_view user_id, std::string_view tenant_id) {
  auto& switches = tenant_switches();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(switches.m);
    number = ++switches.count;
    switches.last.insert_or_assign(std::string(user_id), std::pair(number, std::string(tenant_id)));
  }
  if (t_check && t_check->tenant_ && t_check->tenant_->user_id == user_id)
    t_check->tenant_ = AnswerCheck::TenantRead{std::string(user_id), std::string(tenant_id), number};
  // The switching command's next guard reads the user in the tenant it switched to.
  for (AnswerCheck* c = t_check; c; c = c->outer_)
    if (c->user_ && c->user_->user.user_id == user_id) c->user_.reset();
}

void set_user_read_hook(const std::function<void()>* hook) { user_read_hook.set(hook); }

kv::Result<SessionUser> load_session_user(const db::app_db::AppDatabase& db, For scope) {
  return load_user(db, &db::app_db::users::get_local_user_id, scope);
}

kv::Result<SessionUser> load_session_admin(const db::app_db::AppDatabase& db, std::string_view refusal) {
  auto user = TRY(load_session_user(db));
  if (user.role != core::UserRole::Admin) return kv::fail(std::string(refusal));
  return user;
}

std::vector<std::string> dev_account_emails() {
  std::vector<std::string> out;
  const auto setting = core::env("DEV_ACCOUNT_EMAILS");
  if (!setting) return out;
  std::string_view rest = *setting;
  while (true) {
    const auto comma = rest.find(',');
    const auto entry = core::trim_unicode_space(rest.substr(0, comma));
    if (!entry.empty()) out.push_back(core::lower_text(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

kv::Result<std::string> require_dev_account() {
  auto identity = session_identity();
  if (!identity) return kv::fail(std::string(kNotAuthenticated));
  if (!identity->email) return kv::fail(std::string(kNoEmail));
  // An unverified address proves nothing about who holds it.
  if (!identity->email_verified) return kv::fail(std::string(kDevAccountRequired));
  const auto operators = dev_account_emails();
  if (std::find(operators.begin(), operators.end(), core::lower_text(*identity->email)) == operators.end())
    return kv::fail(std::string(kDevAccountRequired));
  return *identity->email;
}

}  // namespace guard
