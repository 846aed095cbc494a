#include "shell/window_options.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean quit_on_stop_pending(gint, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string shown = uri ? uri : "";
  // The launch token never reaches the log.
  if (auto q = shown.find('?'); q != std::string::npos) shown.erase(q);
  std::printf("[window] page loaded: %s\n", shown.c_str());
  std::fflush(stdout);
}

// Only the host's own pages load in the main window; other addresses go to the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer origin) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  const std::string& own = *static_cast<std::string*>(origin);
  if (target.rfind(own, 0) == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

extern "C" int kestrelvane_window_run(const shell::WindowOptions* opts) {
  const shell::WindowOptions& options = *opts;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("kestrelvane-browser: cannot open a display; run with --serve to use a browser instead\n", stderr);
    return 1;
  }
  // SIGINT and SIGTERM stay blocked and pending: the loop ends when one is, and the exit (or a
  // restart under way, which then exits instead) finds it there. The web view's helper
  // processes start with the same mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (const int stop_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK); stop_fd >= 0) {
    g_unix_fd_add(stop_fd, G_IO_IN, quit_on_stop_pending, nullptr);
  } else {
    // Without the descriptor the signals are taken as they come.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
    g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  }

  std::string storage = options.data_dir;
  std::string cache = options.data_dir + "/cache";
  // The view keeps no cache on the disk: its cache recorded the page address with the token.
  // What an earlier run left there goes before the view starts.
  std::error_code ignored;
  std::filesystem::remove_all(cache, ignored);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  std::string origin = options.url.substr(0, options.url.find('/', options.url.find("//") + 2) + 1);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &origin);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The token sets a cookie and is redirected away, so the page address never carries it.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(win);
  gtk_main();
  g_object_unref(context);
  g_object_unref(data);
  return 0;
}
