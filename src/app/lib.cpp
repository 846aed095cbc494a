#include "app/lib.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/exit.h"
#include "auth/refresh.h"
#include "auth/sign_in.h"
#include "commands/ai_letters.h"
#include "commands/analytics.h"
#include "commands/auth.h"
#include "commands/claimed_leads.h"
#include "commands/common.h"
#include "commands/email_settings.h"
#include "commands/enrichment.h"
#include "commands/export.h"
#include "commands/export_rules.h"
#include "commands/invitations.h"
#include "commands/leads.h"
#include "commands/operator.h"
#include "commands/organizations.h"
#include "commands/presort.h"
#include "commands/profile.h"
#include "commands/saved_searches.h"
#include "commands/storage.h"
#include "commands/validation.h"
#include "commands/webhooks.h"
#include "core/settings.h"
#include "crypto/crypto.h"
#include "shell/dialog_commands.h"
#include "shell/host.h"
#include "shell/platform.h"
#include "shell/updater_commands.h"
#include "shell/window_options.h"
#include "storage/quota.h"

namespace app {
namespace {

constexpr std::string_view kUsage =
    "Usage: kestrelvane-browser [--serve] [--help] [--version]\n"
    "\n"
    "Kestrelvane Browser: browse court-docket leads, claim them and prepare outreach.\n"
    "\n"
    "  --serve     run without a window; open the printed address in a browser\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Settings come from the environment and an optional .env file in the working\n"
    "directory (see .env.example). KESTRELVANE_PORT picks the loopback port.\n";

constexpr std::uint16_t kDefaultPort = 27415;

// The status answer of a process whose restart is under way.
constexpr std::string_view kRestarting = "The application is restarting";

struct Options {
  bool serve = false;
};

// The build-time configuration of the window.
struct AppConfiguration {
  std::string title = "Kestrelvane Browser";
  int width = 1400, height = 900, min_width = 1024, min_height = 768;
};

// Built on a thread with an 8 MiB stack, as the window configuration always is.
AppConfiguration build_configuration() {
  AppConfiguration config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* out) -> void* {
    *static_cast<AppConfiguration*>(out) = AppConfiguration{};
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &config) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return config;
}

kv::Result<std::uint16_t> port_setting() {
  auto text = core::env("KESTRELVANE_PORT");
  if (!text) return kDefaultPort;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || v < 0 || v > 65535)
    return kv::fail(fmt::format("KESTRELVANE_PORT must be a port number from 0 to 65535, not \"{}\"", *text));
  return static_cast<std::uint16_t>(v);
}

// Before the host serves: the master key and the start-up status every page asks for first.
std::shared_ptr<BackendStatus> setup_hook(shell::App& app) {
  // A failure only leaves the master-key operations unavailable.
  if (auto key = crypto::init_master_key(); !key)
    std::fprintf(stderr, "[startup] Master encryption key initialization failed: %s\n", key.error().text().c_str());
  auto status = std::make_shared<BackendStatus>();
  app.manage(status);
  return status;
}

using Clock = ExitClock;

// Waits until SIGINT or SIGTERM is pending and leaves it pending (every thread blocks both): a
// restart under way then ends the process instead, and a later one outlives the exec.
int wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  pollfd ready{fd, POLLIN, 0};
  int n = -1;
  if (fd >= 0) do n = ::poll(&ready, 1, -1); while (n < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
  if (n != 1) {
    int sig = SIGTERM;
    sigwait(&set, &sig);
    ::kill(::getpid(), sig);
  }
  return 0;
}

// True when SIGINT or SIGTERM waits to end the process.
bool stop_signal_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

}  // namespace

kv::Result<std::shared_ptr<AppState>> init_backend(shell::App& app) {
  auto app_url = core::env("APP_DATABASE_URL").value_or("");
  auto leads_url = core::env("LEADS_DATABASE_URL").value_or("");
  std::puts("Connecting to app + leads databases...");

  std::string data_dir = shell::data_dir_path();
  shell::ensure_private_dir(data_dir);

  // Both connects run to their end; the application database's failure is reported first. The
  // local gender database opens meanwhile, off the connections' path.
  auto app_future = std::async(std::launch::async, [&] { return db::app_db::init_app_database(app_url); });
  auto leads_future = std::async(std::launch::async, [&] { return db::leads_db::LeadsDatabase::connect(leads_url); });
  auto gender_future = std::async(std::launch::async, [&] { return db::GenderDatabase::open(data_dir); });
  auto app_db = app_future.get();
  auto leads_db = leads_future.get();
  auto gender_db = gender_future.get();
  if (!app_db) return std::unexpected(kv::Error(app_db.error()));
  if (!leads_db) return std::unexpected(kv::Error(leads_db.error()));

  auto state = std::make_shared<AppState>();
  state->app_db = std::move(*app_db);
  state->leads_db = std::move(*leads_db);
  state->keystore = keystore::Keystore::open(data_dir);
  std::puts("Keystore initialized");
  state->gender_db = TRY(std::move(gender_db));
  std::puts("Gender database initialized");
  state->webhook_client = std::make_shared<webhooks::WebhookDispatcher>();
  std::puts("Webhook dispatcher initialized");
  state->auth = std::make_shared<auth::AuthManager>(auth::AuthConfig::from_env());
  auth::start_session_refresh_task(app, state->auth, state->app_db);
  return state;
}

void backend_init_task(shell::App& app, std::shared_ptr<BackendStatus> status) {
  auto state = init_backend(app);
  if (!state) {
    const std::string& e = state.error().text;
    std::fprintf(stderr, "[startup] Backend initialization failed: %s\n", e.c_str());
    status->set_failed(e);
    app.emit("backend-init-failed", codec::Json(e));
    return;
  }
  auto pool = (*state)->app_db.pool;
  app.manage(std::move(*state));
  status->set_ready();
  app.emit("backend-ready", nullptr);
  // The recounts owed later by processes that have ended run here when due.
  storage::quota::run_owed_later_recounts(std::move(pool));
  std::puts("Backend initialization complete");
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--version" || a == "-V") {
      std::printf("kestrelvane-browser %s\n", KV_VERSION);
      return 0;
    }
    if (a == "--serve") {
      opts.serve = true;
      continue;
    }
    std::fprintf(stderr, "kestrelvane-browser: unknown option '%s'\n\n%s", argv[i], kUsage.data());
    return 2;
  }
  shell::remember_command_line(argc, argv);

  // Only the working directory's file: a file planted in a parent could set keys or operators.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    shell::load_dotenv(cwd);
    std::free(cwd);
  }
  // Out of the environment before any thread or child starts.
  const std::string host_token = shell::take_host_token();

  // Signals are taken by sigwait (serve) or the window loop, never by worker threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The host holds one descriptor per connection; allow as many as the hard limit does.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto port = port_setting();
  if (!port) {
    std::fprintf(stderr, "kestrelvane-browser: %s\n", port.error().text.c_str());
    return 2;
  }
  shell::App app(std::max(4u, std::thread::hardware_concurrency() * 2));
  auto status = setup_hook(app);
  // The databases connect while the rest is set up; the host serves only once all is in place.
  std::thread([&app, status] { backend_init_task(app, status); }).detach();

  AppConfiguration config = build_configuration();
  shell::Dispatcher dispatcher(app);
  register_commands(dispatcher);
  // Every command and state is in place before the host serves; restart finds the host here.
  std::atomic<shell::Host*> serving{nullptr};
  // Begins the restart once; a request while one is under way joins it.
  auto restart = [&serving, &app, status]() -> kv::Result<codec::Json> {
    shell::Host* h = serving.load();
    if (!h) return kv::fail("The application is still starting");
    // Before the answer: a status read after it must not come from this process.
    if (status->set_restarting()) return codec::Json(nullptr);
    int port = h->port();
    std::string token = h->token();
    std::thread([&app, h, port, token, requested = Clock::now()] {
      // The restart's own answer gets a moment to reach its page.
      end_process(app, *h, requested, kRestartAnswerTime, [port, token](bool late) {
        // A stop signal that came meanwhile ends the process; a later one stays pending through
        // the exec and ends the new program as it starts.
        if (stop_signal_pending()) {
          std::fputs(late ? "kestrelvane-browser: shutdown took too long; exiting\n"
                          : "kestrelvane-browser: stopped during the restart; exiting\n", stderr);
          std::fflush(nullptr);
          std::_Exit(late ? 1 : 0);
        }
        if (late) std::fputs("kestrelvane-browser: shutdown took too long; restarting\n", stderr);
        shell::restart_process(port, token);
      });
    }).detach();
    return codec::Json(nullptr);
  };
  dispatcher.add("plugin:process|restart", shell::Mode::Immediate,
                 [restart](shell::Invocation&) -> kv::Result<codec::Json> { return restart(); });
  // The start-up gate's Retry: a process already serving (another page's Retry started it again)
  // is not restarted. Answers whether it restarts.
  dispatcher.add("retry_backend_start", shell::Mode::Immediate,
                 [restart, status](shell::Invocation&) -> kv::Result<codec::Json> {
                   if (status->ready()) return codec::Json(false);
                   TRY(restart());
                   return codec::Json(true);
                 });
  // A --serve sign-in tells the pages its address, and whether the browser could be opened.
  auth::set_sign_in_page_listener([&app](const std::string& url, const std::string& opener_error) {
    app.emit("auth:sign-in-page",
             codec::Json{{"url", url}, {"openerError", opener_error.empty() ? codec::Json(nullptr) : codec::Json(opener_error)}});
  });

  auto host = shell::Host::start(dispatcher, app, {*port, host_token});
  if (!host) {
    std::fprintf(stderr, "kestrelvane-browser: %s\n", host.error().text.c_str());
    // The backend start may still be running on its thread: end without tearing the app down.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  shell::Host& h = **host;
  serving = &h;

  int code = 0;
  if (opts.serve) {
    std::printf("Kestrelvane Browser is serving on %s\n", h.open_url().c_str());
    code = wait_for_signal();
  } else {
    shell::WindowOptions w{config.title, config.width, config.height, config.min_width, config.min_height,
                                   h.open_url(), shell::data_dir_path() + "/webview"};
    code = shell::run_window(w);
  }
  // The events the running commands owe are announced or recorded lost, those still queued for
  // a peer recorded as not delivered; then the host stops. Command tasks are not awaited past
  // their share of the deadline.
  end_process(app, h, Clock::now(), std::chrono::milliseconds(0), [code](bool late) {
    if (late) std::fputs("kestrelvane-browser: shutdown took too long; exiting\n", stderr);
    std::fflush(nullptr);
    std::_Exit(late ? 1 : code);
  });
}

void register_commands(shell::Dispatcher& d) {
  using shell::Mode;
  commands::register_auth_commands(d);
  commands::register_leads_commands(d);
  commands::register_claimed_leads_commands(d);
  commands::register_saved_searches_commands(d);
  commands::register_webhook_commands(d);
  commands::register_email_settings_commands(d);
  commands::register_profile_commands(d);
  commands::register_organization_commands(d);
  commands::register_invitation_commands(d);
  commands::register_ai_commands(d);
  commands::register_export_rule_commands(d);
  commands::register_export_commands(d);
  commands::register_presort_commands(d);
  commands::register_dev_commands(d);
  commands::register_analytics_commands(d);
  commands::register_storage_commands(d);
  shell::register_updater_commands(d);
  shell::register_dialog_commands(d);
  commands::register_enrichment_commands(d);
  commands::register_validation_commands(d);
  d.add("get_backend_status", Mode::Immediate, [](shell::Invocation& in) -> kv::Result<codec::Json> {
    auto status = TRY(in.state<BackendStatus>("status"));
    if (status->restarting()) return kv::fail(std::string(kRestarting));
    return status->status_text();
  });
  d.add("get_installation_type", Mode::Immediate,
        [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(shell::installation_type()); });
  d.add("plugin:app|version", Mode::Immediate,
        [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(KV_VERSION); });
  d.add("plugin:app|name", Mode::Immediate,
        [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json("Kestrelvane Browser"); });
  d.add("plugin:app|identifier", Mode::Immediate, [](shell::Invocation&) -> kv::Result<codec::Json> {
    return codec::Json("com.brambleworth.kestrelvane-browser");
  });
  d.add("plugin:opener|open_url", Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
    auto url = TRY(in.arg<std::string>("url"));
    TRY(shell::open_url(url));
    return codec::Json(nullptr);
  });
}

}  // namespace app
