#include "storage/quota.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.h"
#include "db/app_db/storage.h"

namespace storage::quota {
namespace {

// Tenants being recounted in the background (on a lane or the later recounts' thread), and when
// a tenant's last such recount on a lane failed; g_ended is told when a tenant's recount ends.
std::mutex g_m;
std::condition_variable g_ended;
std::set<std::string, std::less<>> g_running;
int g_status_waiters = 0;
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> g_failed_at;
// Changes of this process whose end the database refused, by tenant: ended by a later status read.
struct Unended {
  std::string id;
  bool recount_later = false;  // its outcome was unknown
};
std::map<std::string, std::vector<Unended>, std::less<>> g_unended;

std::atomic<std::chrono::milliseconds> g_mark_every{kMarkAliveEvery};
std::atomic<std::chrono::seconds> g_gone_after{kProcessGoneAfter};
std::atomic<std::chrono::milliseconds> g_may_land_for{kRequestMayLandFor};
std::atomic<std::chrono::milliseconds> g_status_wait{kStatusWaitsForRecount};

// The innermost change under way on this thread, by tenant.
thread_local std::map<std::string, AreaChange*, std::less<>> t_open;

StorageError db_error(const db::app_db::DbError& e) { return StorageError::api_error(e.text()); }

void log_not_recounted(std::string_view tenant_id, const StorageError& e) {
  fmt::print(stderr, "[storage] usage of tenant {} not recounted: {}\n", tenant_id, log_text(e));
}
void log_taken_as_gone(std::string_view tenant_id) {
  fmt::print(stderr, "[storage] change of tenant {} was ended by another process; its usage is recounted\n",
             tenant_id);
}

// Holds the tenant in g_running until it is reset or destroyed, also when a lane drops the job
// that holds it unrun.
class Running {
 public:
  explicit Running(std::string tenant) : tenant_(std::move(tenant)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    std::lock_guard lock(g_m);
    g_running.erase(tenant_);
    g_ended.notify_all();
  }

 private:
  std::string tenant_;
};

// This process as its changes' rows name it. While a change is under way on a pool, a thread
// marks the process alive on that pool every g_mark_every; it ends when none is left.
class Liveness {
 public:
  static Liveness& get() {
    static Liveness one;
    return one;
  }
  const std::string& process_id() const { return id_; }

  void hold(db::pg::Pool& pool) {
    std::lock_guard lock(m_);
    auto& held = held_[&pool];
    if (held.count++ == 0) held.pool = pool.shared_from_this();
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // it has ended: it left running_ false
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void release(db::pg::Pool& pool) {
    std::lock_guard lock(m_);
    auto it = held_.find(&pool);
    if (it == held_.end() || --it->second.count > 0) return;
    held_.erase(it);
    wake_.notify_all();
  }

  ~Liveness() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Held {
    std::shared_ptr<db::pg::Pool> pool;
    int count = 0;
  };

  void run() {
    std::unique_lock lock(m_);
    while (!stopping_ && !held_.empty()) {
      if (wake_.wait_for(lock, g_mark_every.load(), [&] { return stopping_ || held_.empty(); })) break;
      std::vector<std::shared_ptr<db::pg::Pool>> pools;
      for (auto& [_, held] : held_) pools.push_back(held.pool);
      lock.unlock();
      for (auto& pool : pools)
        if (auto marked = db::app_db::storage::mark_process_alive(*pool, id_); !marked)
          fmt::print(stderr, "[storage] process not marked alive: {}\n", marked.error().text());
      pools.clear();
      lock.lock();
    }
    running_ = false;
  }

  const std::string id_ = core::random_uuid();
  std::mutex m_;
  std::condition_variable wake_;
  std::map<db::pg::Pool*, Held> held_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
};

// Ends the changes the database refused to end before, each leaving a recount owed; false
// while one still cannot be ended.
bool end_unended(db::pg::Pool& pool, std::string_view tenant_id) {
  std::vector<Unended> ids;
  {
    std::lock_guard lock(g_m);
    auto it = g_unended.find(tenant_id);
    if (it == g_unended.end()) return true;
    ids = std::move(it->second);
    g_unended.erase(it);
  }
  auto again_after = [](const Unended& u) {
    return u.recount_later ? std::optional(g_may_land_for.load()) : std::nullopt;
  };
  // The statements go out without the lock: a slow database holds up this tenant only.
  while (!ids.empty() &&
         db::app_db::storage::end_storage_change(pool, tenant_id, ids.back().id, true, again_after(ids.back())))
    ids.pop_back();
  if (ids.empty()) return true;
  std::lock_guard lock(g_m);
  auto& left = g_unended[std::string(tenant_id)];
  left.insert(left.end(), ids.begin(), ids.end());
  return false;
}

// A recount's outcome; `deferred` when it wrote nothing because of a change of the area, which
// leaves the recount owed rather than failed.
struct Recounted {
  StorageResult<records::StorageUsage> usage;
  bool deferred = false;
};

Recounted recount_once(db::pg::Pool& pool, std::string_view tenant_id, const StorageBackend& provider) {
  namespace table = db::app_db::storage;
  auto failed = [&](const StorageError& e, bool deferred = false) {
    log_not_recounted(tenant_id, e);
    return Recounted{std::unexpected(e), deferred};
  };
  auto deferred = [&](std::string_view why) {
    (void)table::owe_storage_recount(pool, tenant_id);
    return failed(StorageError::api_error(std::string(why)), true);
  };
  // A listing now would count this thread's own change in flight: it runs when that ends.
  if (AreaChange* open = AreaChange::innermost_on_this_thread(tenant_id)) {
    open->owe_recount();
    return Recounted{std::unexpected(StorageError::api_error("Usage is recounted when the change under way ends")),
                     true};
  }
  const auto gone_after = g_gone_after.load();
  auto mark = table::get_recount_mark(pool, tenant_id, gone_after, kOlderBuildMarkGoneAfter);
  if (!mark) return failed(db_error(mark.error()));
  if (mark->busy) return deferred("a change of the area is under way; it is counted when that ends");
  auto found = provider.tally("");
  if (!found) return failed(found.error());
  auto row = table::set_storage_usage(pool, tenant_id, found->bytes, found->files, mark->change_number,
                                      mark->later_recount_due(), gone_after, kOlderBuildMarkGoneAfter);
  if (!row) return failed(db_error(row.error()));
  if (!*row) return deferred("the area changed while it was counted; it is counted again later");
  return Recounted{std::move(**row)};
}

// The recounts owed once a request whose outcome is unknown can no longer land, one per
// tenant and pool (the latest time), run one after another on a thread of their own: those of
// this process's changes, and those found owed in the database by a status read or at start. The database
// keeps each owed, with its time, for a later process; this timer only runs it when due. Never
// destroyed: an exit does not wait for a recount under way.
class LaterRecounts {
 public:
  static LaterRecounts& get() {
    static LaterRecounts* one = new LaterRecounts;
    return *one;
  }

  void add(db::pg::Pool& pool, std::string_view tenant_id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(m_);
    auto& due = due_[{&pool, std::string(tenant_id)}];
    if (!due.pool) due.pool = pool.shared_from_this();
    due.at = std::max(due.at, at);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_all();
  }

 private:
  struct Due {
    std::shared_ptr<db::pg::Pool> pool;
    std::chrono::steady_clock::time_point at{};
  };
  using Key = std::pair<db::pg::Pool*, std::string>;

  void run() {
    std::unique_lock lock(m_);
    while (true) {
      auto next = due_.begin();
      for (auto it = due_.begin(); it != due_.end(); ++it)
        if (it->second.at < next->second.at) next = it;
      if (next == due_.end()) {
        wake_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < next->second.at) {
        wake_.wait_until(lock, next->second.at);
        continue;
      }
      auto pool = std::move(next->second.pool);
      const std::string tenant = next->first.second;
      due_.erase(next);
      lock.unlock();
      recount_late_change(*pool, tenant);
      pool.reset();
      lock.lock();
    }
  }

  // The database's clock rules: while it says the time has not come, this waits again for the
  // rest. A recount here that cannot write leaves it owed in the database, for the next status
  // read; one that finds nothing owed there (another recount made it) only counts again. While
  // another recount of the tenant runs in this process, this looks again a second later.
  void recount_late_change(db::pg::Pool& pool, const std::string& tenant_id) {
    namespace table = db::app_db::storage;
    bool mine = false;
    {
      std::lock_guard lock(g_m);
      mine = g_running.insert(tenant_id).second;
    }
    if (!mine) return add(pool, tenant_id, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    Running running(tenant_id);
    auto mark = table::get_recount_mark(pool, tenant_id, g_gone_after.load(), kOlderBuildMarkGoneAfter);
    if (!mark) return log_not_recounted(tenant_id, db_error(mark.error()));
    if (mark->due_in && mark->due_in->count() > 0)
      return add(pool, tenant_id, std::chrono::steady_clock::now() + *mark->due_in);
    auto settings = table::get_storage_settings(pool, tenant_id);
    if (!settings) return log_not_recounted(tenant_id, db_error(settings.error()));
    if (!*settings || !(*settings)->enabled) return;
    auto provider = make_provider(**settings);
    if (!provider) return log_not_recounted(tenant_id, provider.error());
    (void)recount_once(pool, tenant_id, **provider);
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::map<Key, Due> due_;
  bool started_ = false;
};

}  // namespace

void set_request_may_land_for(std::chrono::milliseconds period) { g_may_land_for = period; }

void set_status_wait_for_recount(std::chrono::milliseconds wait) { g_status_wait = wait; }

void set_liveness_periods(std::chrono::milliseconds mark_every, std::chrono::seconds gone_after) {
  g_mark_every = mark_every;
  g_gone_after = gone_after;
}

AreaChange* AreaChange::innermost_on_this_thread(std::string_view tenant_id) {
  auto it = t_open.find(tenant_id);
  return it == t_open.end() ? nullptr : it->second;
}

AreaChange::AreaChange(db::pg::Pool& pool, std::string_view tenant_id, std::string id, RunOwed run_owed)
    : pool_(&pool),
      tenant_id_(tenant_id),
      id_(std::move(id)),
      run_owed_(std::move(run_owed)),
      outer_(innermost_on_this_thread(tenant_id)) {
  t_open[tenant_id_] = this;
}

AreaChange::AreaChange(AreaChange&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      tenant_id_(std::move(other.tenant_id_)),
      id_(std::move(other.id_)),
      run_owed_(std::move(other.run_owed_)),
      outer_(other.outer_),
      owed_(other.owed_),
      recount_later_(other.recount_later_) {
  if (pool_) t_open[tenant_id_] = this;
}

AreaChange::~AreaChange() {
  if (!pool_) return;
  if (outer_) t_open[tenant_id_] = outer_;
  else t_open.erase(tenant_id_);
  std::optional<std::chrono::milliseconds> again_after;
  if (recount_later_) {
    again_after = g_may_land_for.load();
    LaterRecounts::get().add(*pool_, tenant_id_, std::chrono::steady_clock::now() + *again_after);
  }
  auto ended = db::app_db::storage::end_storage_change(*pool_, tenant_id_, id_, owed_, again_after);
  if (!ended) {
    fmt::print(stderr, "[storage] change of tenant {} not ended: {}\n", tenant_id_, ended.error().text());
    std::lock_guard lock(g_m);
    g_unended[tenant_id_].push_back({id_, recount_later_});
  } else if (*ended && !owed_) {
    log_taken_as_gone(tenant_id_);
    owed_ = true;
  }
  Liveness::get().release(*pool_);
  if (!ended || !owed_) return;
  if (outer_) outer_->owe_recount();
  else if (run_owed_) run_owed_();
}

StorageResult<AreaChange> begin_change(db::pg::Pool& pool, std::string_view tenant_id, AreaChange::RunOwed run_owed) {
  auto& liveness = Liveness::get();
  std::string id = core::random_uuid();
  liveness.hold(pool);
  if (auto r = db::app_db::storage::begin_storage_change(pool, tenant_id, id, liveness.process_id()); !r) {
    liveness.release(pool);
    return std::unexpected(db_error(r.error()));
  }
  return AreaChange(pool, tenant_id, std::move(id), std::move(run_owed));
}

StorageResult<void> update_usage(db::pg::Pool& pool, std::string_view tenant_id, std::int64_t byte_delta,
                                 std::int64_t file_delta) {
  namespace table = db::app_db::storage;
  AreaChange* open = AreaChange::innermost_on_this_thread(tenant_id);
  if (!open) {
    if (auto r = table::update_storage_usage(pool, tenant_id, byte_delta, file_delta); !r)
      return std::unexpected(db_error(r.error()));
    return {};
  }
  auto r = table::update_storage_usage_in_change(pool, tenant_id, open->id_, byte_delta, file_delta);
  if (!r) {
    open->owe_recount();
    return std::unexpected(db_error(r.error()));
  }
  if (!*r) {
    log_taken_as_gone(tenant_id);
    open->owe_recount();
  }
  return {};
}

StorageResult<records::StorageUsage> recount(db::pg::Pool& pool, std::string_view tenant_id,
                                             const StorageBackend& provider) {
  return recount_once(pool, tenant_id, provider).usage;
}

bool is_stale(const records::StorageUsage& usage, core::TimePoint now) {
  if (!usage.last_calculated_at) return true;
  auto at = core::parse_rfc3339(*usage.last_calculated_at);
  return !at || *at < now - kRecountAfter;
}

void recount_in_background(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                           const Post& post) {
  const std::string& tenant = settings.tenant_id;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_m);
    if (g_running.contains(tenant)) return;
    if (auto at = g_failed_at.find(tenant); at != g_failed_at.end() && now - at->second < kRetryFailedRecount)
      return;
    g_running.insert(tenant);
  }
  auto running = std::make_shared<Running>(tenant);
  auto job = [pool, settings, running]() mutable {
    bool failed = true;
    if (auto provider = make_provider(settings); !provider) {
      log_not_recounted(settings.tenant_id, provider.error());
    } else {
      auto done = recount_once(*pool, settings.tenant_id, **provider);
      failed = !done.usage && !done.deferred;
    }
    {
      std::lock_guard lock(g_m);
      if (failed) g_failed_at[settings.tenant_id] = std::chrono::steady_clock::now();
      else g_failed_at.erase(settings.tenant_id);
    }
    running.reset();
  };
  running.reset();
  (void)post(std::move(job));  // a refused job, dropped, ends the tenant's turn
}

bool recount_in_background_if_due(std::shared_ptr<db::pg::Pool> pool, const records::TenantStorageSettings& settings,
                                  const records::StorageUsage& usage, const Post& post) {
  const std::string& tenant = settings.tenant_id;
  if (!end_unended(*pool, tenant)) return false;
  auto mark = db::app_db::storage::get_recount_mark(*pool, tenant, g_gone_after.load(), kOlderBuildMarkGoneAfter);
  if (!mark) {
    log_not_recounted(tenant, db_error(mark.error()));
    return false;
  }
  // The stamp of any process is aged by the database's clock.
  const bool stale = is_stale(usage, mark->read_at);
  // A recount owed later (by a change of this process or another) runs here when due.
  if (mark->due_in && mark->due_in->count() > 0)
    LaterRecounts::get().add(*pool, tenant, std::chrono::steady_clock::now() + *mark->due_in);
  if (mark->busy || (!stale && !mark->owed)) return false;
  recount_in_background(pool, settings, post);
  if (!mark->later_recount_due()) return false;
  // Once due, the read answers what a recount finds: it waits for the tenant's recount here, and
  // for one more when that one left the recount owed later in place (it had listed earlier, or
  // wrote nothing).
  const auto until = std::chrono::steady_clock::now() + g_status_wait.load();
  std::unique_lock lock(g_m);
  if (g_status_waiters >= kStatusReadsWaiting) return false;
  ++g_status_waiters;
  bool ended = true;
  for (int round = 0; round < 2; ++round) {
    ended = g_ended.wait_until(lock, until, [&] { return !g_running.contains(tenant); });
    if (!ended || round == 1) break;
    lock.unlock();
    auto again = db::app_db::storage::get_recount_mark(*pool, tenant, g_gone_after.load(), kOlderBuildMarkGoneAfter);
    const bool still_due = again && again->later_recount_due() && !again->busy;
    if (still_due) recount_in_background(pool, settings, post);
    lock.lock();
    if (!still_due) break;
  }
  --g_status_waiters;
  return ended;
}

void run_owed_later_recounts(std::shared_ptr<db::pg::Pool> pool) {
  auto owed = db::app_db::storage::get_recounts_owed_later(*pool, kOwedLaterAtStart);
  if (!owed) {
    fmt::print(stderr, "[storage] recounts owed later not read: {}\n", owed.error().text());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& o : *owed)
    LaterRecounts::get().add(*pool, o.tenant_id, now + std::max(o.due_in, std::chrono::milliseconds(0)));
}

}  // namespace storage::quota
