// The "auth-login" sign-in window: remote pages only, so no command bridge, and an ephemeral
// website-data store so that a sign-out really ends the provider session in it. Both entry
// points may be called from any thread; the window itself lives on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>

#include "auth/sign_in.h"

namespace {

struct Request {
  std::string url, title;
  int width = 0, height = 0;
  void* context = nullptr;
  int (*on_navigation)(void*, const char*) = nullptr;
  void (*on_closed)(void*) = nullptr;
};

struct OpenJob {
  Request request;
  std::promise<std::string> created;  // empty text: success
};

// Main thread only.
GtkWidget* g_window = nullptr;
Request g_current;
std::set<std::string> g_tls_retried;  // hosts whose certificate the current window re-checked

// One line on stdout per event; query and fragment (code, state) never reach the log.
void log_line(const char* what, const char* uri) {
  std::string shown = uri ? uri : "";
  if (auto cut = shown.find_first_of("?#"); cut != std::string::npos) shown.erase(cut);
  std::printf("[auth-window] %s%s%s\n", what, shown.empty() ? "" : ": ", shown.c_str());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) log_line("page loaded", webkit_web_view_get_uri(view));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  log_line((std::string("load failed (") + (error ? error->message : "unknown") + ")").c_str(), uri);
  return FALSE;
}

// True when `cert` is valid for `host` under the CA certificates of the PEM file `anchors`.
bool trusted_by(const char* anchors, GTlsCertificate* cert, const char* host, int port) {
  GTlsDatabase* db = g_tls_file_database_new(anchors, nullptr);
  if (!db) return false;
  GSocketConnectable* identity = g_network_address_new(host, static_cast<guint16>(port > 0 ? port : 443));
  GTlsCertificateFlags flags = g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  g_object_unref(identity);
  g_object_unref(db);
  return flags == 0;
}

// The sign-in trusts what the back end's HTTP clients trust: the system store plus the CA file
// named by SSL_CERT_FILE. The engine knows only the system store, so a certificate it refuses
// is checked against that file; one that passes is allowed for its host and the page reloaded
// (once per host, so a still-failing load cannot loop).
gboolean on_tls_error(WebKitWebView* view, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
  const char* anchors = g_getenv("SSL_CERT_FILE");
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  bool allowed = anchors && *anchors && host && cert && g_tls_retried.insert(host).second &&
                 trusted_by(anchors, cert, host, g_uri_get_port(parsed));
  if (allowed) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host);
    log_line("certificate trusted through SSL_CERT_FILE", uri);
    webkit_web_view_load_uri(view, uri);
  } else {
    log_line("certificate not trusted", uri);
  }
  if (parsed) g_uri_unref(parsed);
  return allowed ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Redirects (server ones included) arrive here too, before anything is loaded.
  bool allow = g_current.on_navigation(g_current.context, uri ? uri : "") != 0;
  if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    log_line(webkit_navigation_action_is_redirect(action) ? "redirect" : "navigation", uri);
    return FALSE;
  }
  log_line(allow ? "pop-up refused" : "navigation stopped", uri);
  webkit_policy_decision_ignore(decision);  // pop-ups never open
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  log_line("closed", nullptr);
  g_window = nullptr;
  Request done = g_current;
  g_current = Request{};
  if (done.on_closed) done.on_closed(done.context);
}

gboolean create_window(gpointer data) {
  auto* job = static_cast<OpenJob*>(data);
  if (g_window) {
    job->created.set_value("Login window already open");
    return G_SOURCE_REMOVE;
  }
  g_current = job->request;
  g_tls_retried.clear();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(context);
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), g_current.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), g_current.width, g_current.height);
  gtk_widget_set_size_request(win, g_current.width, g_current.height);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_window = win;
  log_line("opened", nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_current.url.c_str());
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_grab_focus(view);
  job->created.set_value("");
  return G_SOURCE_REMOVE;
}

gboolean destroy_window(gpointer) {
  if (g_window) gtk_widget_destroy(g_window);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int kestrelvane_auth_window_open(const KvAuthWindowRequest* request, char* error, std::size_t error_size) {
  auto job = std::make_shared<OpenJob>();
  job->request = {request->url, request->title, request->width, request->height,
                  request->context, request->on_navigation, request->on_closed};
  auto created = job->created.get_future();
  auto* held = new std::shared_ptr<OpenJob>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT, [](gpointer p) { return create_window((*static_cast<std::shared_ptr<OpenJob>*>(p)).get()); },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<OpenJob>*>(p); });
  // The main loop runs for as long as window mode does, so it always answers.
  std::string failure = created.get();
  if (failure.empty()) return 0;
  std::snprintf(error, error_size, "%s", failure.c_str());
  return 1;
}

extern "C" void kestrelvane_auth_window_close(void) {
  g_main_context_invoke(nullptr, destroy_window, nullptr);
}
