/*
 * Runs one interactive sign-in and gives back what the redirect carried. open_auth_window builds
 * the address, then waits either in wait_window, when the window module offers an open function,
 * or in wait_serve, which listens on loopback and opens the system browser. Both wait on a
 * Channel: navigation callbacks or HTTP handlers send the outcome parsed by callback_outcome, and
 * closing the channel without one counts as a cancelled login. g_window_open admits one window at
 * a time, while a new browser attempt closes the channel of the one before it.
 */
#include "auth_window.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/platform.h"

namespace shell {
// Defined in window_module.cpp: a symbol of the window module, or null when no window runs.
void* window_module_symbol(const char* name);
}

namespace auth {
namespace {

constexpr const char* kTitle = "Sign in to Kestrelvane";
constexpr int kWidth = 500, kHeight = 700;
// A browser tab cannot tell us it was closed, so a --serve sign-in gives up after this.
constexpr auto kServeWaitLimit = std::chrono::minutes(10);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "a%2Fb+c" becomes "a/b c", with 2F computed as 2 * 16 + 15 = 47. A
// percent sign without two hex digits behind it is kept as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The one-shot channel between the navigation handler and the waiting sign-in.
struct Channel {
  // Guards every field below; waiters check outcome and closed under it, so a result sent before
  // the wait begins is not missed.
  std::mutex m;
  std::condition_variable cv;
  bool sender_taken = false;
  std::optional<CallbackOutcome> outcome;
  bool closed = false;

  // The handler's side: the first outcome is delivered, later ones are dropped.
  void send(CallbackOutcome o) {
    std::lock_guard l(m);
    if (sender_taken) return;
    sender_taken = true;
    outcome = std::move(o);
    cv.notify_all();
  }
  // Leaves a delivered outcome in place. The waiters look at outcome after waking, so a result
  // followed by a close still counts as a result.
  void close() {
    std::lock_guard l(m);
    closed = true;
    cv.notify_all();
  }
};

// Applies the redirect rules to one navigation; true lets it load.
bool on_auth_navigation(const std::string& redirect_uri, Channel& channel, std::string_view url) {
  auto outcome = callback_outcome(url, redirect_uri);
  if (!outcome) return true;
  channel.send(std::move(*outcome));
  return false;
}

// Claimed in open_auth_window before the address is built. It is released on each failure before
// the window exists, and by window_closed afterwards, so a failure path added in between must
// release it too.
std::atomic<bool> g_window_open{false};

// --serve: the attempt whose catcher currently listens, so that a new sign-in replaces it.
std::mutex g_serve_m;
std::shared_ptr<Channel> g_serve_channel;

// Needed because the error text shown on the page comes from the query of the redirect and may
// hold markup.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;margin-top:4em\"><h1>{1}</h1>"
      "<p>You can close this window and return to Kestrelvane.</p></body></html>",
      kTitle, html_escape(message));
}

int redirect_port(const std::string& redirect_uri) {
  auto host_start = redirect_uri.find("//");
  if (host_start == std::string::npos) return -1;
  auto colon = redirect_uri.find(':', host_start + 2);
  if (colon == std::string::npos) return 80;
  return std::atoi(redirect_uri.c_str() + colon + 1);
}

std::string redirect_origin(const std::string& redirect_uri) {
  auto host_start = redirect_uri.find("//");
  auto slash = redirect_uri.find('/', host_start == std::string::npos ? 0 : host_start + 2);
  return slash == std::string::npos ? redirect_uri : redirect_uri.substr(0, slash);
}

// Binds the catcher before opening the browser, so that the redirect finds a listener. Every
// return after the binding loop goes through stop_all, because a std::thread destroyed while still
// joinable ends the process.
AuthResult<CallbackOutcome> wait_serve(AuthManager& auth, const std::string& url) {
  const std::string redirect = auth.config.redirect_uri;
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard l(g_serve_m);
    if (g_serve_channel) g_serve_channel->close();  // the earlier attempt ends as cancelled
    g_serve_channel = channel;
  }
  int port = redirect_port(redirect);
  std::string origin = redirect_origin(redirect);
  auto handler = [channel, redirect, origin](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    // The request target has path and query but no host, so the origin is put in front to make it
    // comparable with the full redirect address. Other requests, such as one for an icon, get the
    // 404 page and do not end the wait.
    std::string target = origin + req.target;
    auto outcome = callback_outcome(target, redirect);
    if (!outcome) {
      res.status = 404;
      res.set_content(page("Not found"), "text/html; charset=utf-8");
      return;
    }
    // Copied out first, because the outcome is moved into the channel before the page is written.
    bool ok = outcome->ok;
    std::string error = outcome->error;
    channel->send(std::move(*outcome));
    res.set_content(page(ok ? "Sign-in received" : "Sign-in failed: " + error), "text/html; charset=utf-8");
  };
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  std::string bind_error;
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto server = std::make_unique<httplib::Server>();
    server->set_keep_alive_max_count(1);
    server->Get(".*", handler);
    if (!server->bind_to_port(host, port)) {
      // IPv6 loopback may be missing; the IPv4 one is required.
      if (std::string_view(host) == "127.0.0.1") bind_error = fmt::format("port {} on {} is not free", port, host);
      continue;
    }
    // The thread keeps a raw pointer; it stays valid when the vector grows, since the server
    // itself lives on the heap until after the join.
    httplib::Server* s = server.get();
    threads.emplace_back([s] { s->listen_after_bind(); });
    servers.push_back(std::move(server));
  }
  // Stops the servers before joining, as listen_after_bind returns only once its server is
  // stopped. The shared slot is emptied only if it still holds this attempt, because a newer one
  // may have taken it.
  auto stop_all = [&] {
    for (auto& s : servers) s->stop();
    for (auto& t : threads) t.join();
    std::lock_guard l(g_serve_m);
    if (g_serve_channel == channel) g_serve_channel.reset();
  };
  if (!bind_error.empty()) {
    stop_all();
    return std::unexpected(AuthError{AuthError::Kind::CallbackServer, "Failed to open auth window: " + bind_error});
  }
  if (auto opened = shell::open_url(url); !opened) {
    stop_all();
    return std::unexpected(
        AuthError{AuthError::Kind::CallbackServer, "Failed to open auth window: " + opened.error().text});
  }
  std::unique_lock l(channel->m);
  channel->cv.wait_for(l, kServeWaitLimit, [&] { return channel->outcome.has_value() || channel->closed; });
  std::optional<CallbackOutcome> outcome = channel->outcome;
  // The channel lock must be released before stop_all: a handler may be blocked in send, which
  // would hang the join. A newer attempt also takes g_serve_m first and the channel lock second,
  // the opposite of what holding on here would do.
  l.unlock();
  stop_all();
  if (!outcome) return std::unexpected(oauth_flow("Login cancelled — window was closed"));
  return *outcome;
}

// The window's context: owned by the window, freed when it is gone.
struct WindowContext {
  std::string redirect_uri;
  std::shared_ptr<Channel> channel;
};

int window_navigation(void* context, const char* uri) {
  auto* c = static_cast<WindowContext*>(context);
  // A null address is treated as an empty one.
  return on_auth_navigation(c->redirect_uri, *c->channel, uri ? uri : "") ? 1 : 0;
}

// The context is deleted here, so the window must make no further callbacks with it. The channel
// lives on through the waiting side's own shared_ptr.
void window_closed(void* context) {
  auto* c = static_cast<WindowContext*>(context);
  c->channel->close();
  g_window_open = false;
  delete c;
}

AuthResult<CallbackOutcome> wait_window(AuthManager& auth, const std::string& url, KvAuthWindowOpen open_fn,
                                        KvAuthWindowClose close_fn) {
  auto channel = std::make_shared<Channel>();
  auto* context = new WindowContext{auth.config.redirect_uri, channel};
  KvAuthWindowRequest request{url.c_str(), kTitle, kWidth, kHeight, context, window_navigation, window_closed};
  char error[512] = {0};
  if (open_fn(&request, error, sizeof error) != 0) {
    // Ownership passes to the window only when opening succeeds. This relies on a failed open not
    // calling window_closed, which would delete the context a second time.
    delete context;
    g_window_open = false;
    return std::unexpected(AuthError{AuthError::Kind::CallbackServer, std::string("Failed to open auth window: ") + error});
  }
  std::unique_lock l(channel->m);
  channel->cv.wait(l, [&] { return channel->outcome.has_value() || channel->closed; });
  std::optional<CallbackOutcome> outcome = channel->outcome;
  l.unlock();
  if (!outcome) return std::unexpected(oauth_flow("Login cancelled — window was closed"));
  // Only a successful redirect closes the window from here; after an error outcome it stays until
  // something else closes it.
  if (outcome->ok && close_fn) close_fn();
  return *outcome;
}

}  // namespace

// Compares the prefix, then reads the query up to any fragment. A name without "=" gets an empty
// value, and a repeated name keeps its last value.
std::optional<CallbackOutcome> callback_outcome(std::string_view url, std::string_view redirect_uri) {
  if (url.substr(0, redirect_uri.size()) != redirect_uri) return std::nullopt;
  std::map<std::string, std::string> params;
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
        params[name] = value;
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  CallbackOutcome o;
  auto code = params.find("code");
  auto state = params.find("state");
  // Both parameters are required, and together they outweigh an "error" parameter. A code without
  // a state and without an error is reported as "unknown".
  if (code != params.end() && state != params.end()) {
    o.ok = true;
    o.code = code->second;
    o.state = state->second;
  } else {
    auto error = params.find("error");
    o.error = error != params.end() ? error->second : "unknown";
  }
  return o;
}

AuthResult<std::pair<std::string, std::string>> open_auth_window(AuthManager& auth) {
  auto open_fn = reinterpret_cast<KvAuthWindowOpen>(shell::window_module_symbol("kestrelvane_auth_window_open"));
  auto close_fn = reinterpret_cast<KvAuthWindowClose>(shell::window_module_symbol("kestrelvane_auth_window_close"));
  if (open_fn) {
    bool expected = false;
    // The exchange tests and claims in one step, so of two threads arriving together one gets the
    // window and the other gets this error.
    if (!g_window_open.compare_exchange_strong(expected, true)) return std::unexpected(oauth_flow("Login window already open"));
  }
  auto url = auth.build_authorize_url();
  if (!url) {
    if (open_fn) g_window_open = false;
    return std::unexpected(url.error());
  }
  if (url->rfind("https://", 0) != 0 || url->size() <= 8 || (*url)[8] == '/') {
    if (open_fn) g_window_open = false;
    return std::unexpected(oauth_flow("Invalid auth URL: empty host"));
  }
  auto outcome = open_fn ? wait_window(auth, *url, open_fn, close_fn) : wait_serve(auth, *url);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->ok) return std::unexpected(oauth_flow(outcome->error));
  return std::pair{outcome->code, outcome->state};
}

}  // namespace auth
