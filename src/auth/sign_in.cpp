/*
 * Runs one interactive sign-in and returns the code and state that the provider sends back to the
 * redirect address. open_auth_window builds the address, then waits either on a window of the
 * window module, whose navigations are inspected, or on a small loopback HTTP server while the
 * system browser shows the page. Both ways read the redirect with callback_outcome and pass the
 * result through a Channel, on which the calling thread blocks. The waiting Channel is also kept
 * in g_active, so that application exit or a newer sign-in can close it. Where both locks are
 * needed, g_m is taken before a channel's mutex.
 */
#include "auth/sign_in.h"

#include <openssl/crypto.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "shell/platform.h"

namespace shell {
// Defined in window_module.cpp: a symbol of the window module, or null when no window runs.
void* window_module_symbol(const char* name);
}

namespace auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kTitle = "Sign in to Kestrelvane";
constexpr int kWidth = 500, kHeight = 700;
// A browser tab cannot tell us it was closed, so a --serve sign-in gives up after this.
constexpr auto kServeWaitLimit = std::chrono::minutes(10);
// How long the system opener may take to fail before it counts as started.
constexpr auto kOpenerCheck = std::chrono::milliseconds(1500);
constexpr std::string_view kWindowClosed = "Login cancelled — window was closed";
constexpr std::string_view kServeExit = "Login cancelled — the application is shutting down";
constexpr std::string_view kServeReplaced = "Login cancelled — a new sign-in was started";
constexpr std::string_view kServeTimeout = "Login cancelled — no sign-in arrived within 10 minutes";

// The digit's value, or -1 for a character that is not a hex digit; form_decode relies on the
// negative result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands instead of failing: "a%2" stays
// "a%2", while "%2Fx+y" becomes "/x y" (2 * 16 + 15 = 47, the slash).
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

// Name to value of the query of `url` (form rules; of repeated names the last one counts).
std::map<std::string, std::string> query_params(std::string_view url) {
  std::map<std::string, std::string> params;
  auto q = url.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, or it would end up in the last value.
  // "?code=a&state=b&code=c#x" yields code "c" and state "b"; a name without '=' gets the empty
  // text.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      params[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return params;
}

// The one-shot channel between the navigation handler and the waiting sign-in.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  bool sender_taken = false;
  std::optional<CallbackOutcome> outcome;
  bool closed = false;
  std::string cancelled;  // why it was closed, when not by the window itself

  // The handler's side: the first outcome is delivered, later ones are dropped.
  void send(CallbackOutcome o) {
    // An outcome that arrives after close() is dropped as well, since the waiting side may already
    // have reported the cancellation.
    std::lock_guard l(m);
    if (sender_taken || closed) return;
    sender_taken = true;
    outcome = std::move(o);
    cv.notify_all();
  }
  void close(std::string_view reason = {}) {
    std::lock_guard l(m);
    // Only the first close sets the reason. An outcome delivered earlier stays in place, and both
    // waiting functions look at it before they look at the reason.
    if (!closed && cancelled.empty()) cancelled = reason;
    closed = true;
    cv.notify_all();
  }
};

// Applies the redirect rules to one navigation; true lets it load.
bool on_auth_navigation(const std::string& redirect_uri, Channel& channel, std::string_view url) {
  // No outcome means an ordinary page of the sign-in, which may load. The redirect address itself
  // is held back: in window mode no server is started to answer it.
  auto outcome = callback_outcome(url, redirect_uri);
  if (!outcome) return true;
  channel.send(std::move(*outcome));
  return false;
}

// Claimed in open_auth_window and released by window_closed, or by whichever step fails before a
// window exists. It is not used in --serve mode.
std::atomic<bool> g_window_open{false};

// The attempt that waits now (window or --serve), so that exit or a new --serve sign-in can end it.
std::mutex g_m;
std::shared_ptr<Channel> g_active;
// Set once and not cleared again; from then on become_active refuses each new attempt.
bool g_exiting = false;
SignInPageListener g_page_listener;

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

// The message can carry error text taken from the query of a request, so it is escaped before it
// goes into the markup.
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

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads the given length
// from both sides, so the sizes have to be compared first.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The --serve catcher: a small HTTP server on both loopback addresses of the callback port
// that answers each GET with a page and hands matching callbacks to the channel. One thread;
// every connection has a few seconds to send its request.
class Catcher {
 public:
  using Handler = std::function<std::pair<int, std::string>(std::string_view target)>;
  explicit Catcher(Handler handler) : handler_(std::move(handler)) {}
  ~Catcher() { stop(); }

  // Both loopback addresses or an error; a machine without IPv6 loopback is the one exception.
  kv::Result<void> start(int port) {
    // The first failing step leaves ec set and the later ones are skipped. v6_only keeps the IPv6
    // socket from claiming the IPv4 side of the port as well, and close-on-exec keeps programs
    // started later, such as the browser opener, from inheriting the listening socket and holding
    // the port.
    for (const char* address : {"127.0.0.1", "::1"}) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(address);
      tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
      auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
      acceptor->open(endpoint.protocol(), ec);
      if (!ec && ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(64, ec);
      if (ec) {
        if (ip.is_v6() && (ec == asio::error::address_family_not_supported ||
                           ec == boost::system::errc::address_not_available))
          continue;
        return kv::fail(fmt::format("port {} on {} is not free ({})", port, address, ec.message()));
      }
      ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
      acceptors_.push_back(std::move(acceptor));
    }
    // Accepting starts only once every address is bound. After an error no thread exists, stop()
    // has nothing to do and the sockets opened so far close with the object.
    for (auto& a : acceptors_) accept(*a);
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  void stop() {
    // Not started, or stopped already; this lets the destructor follow an explicit stop().
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      for (auto& a : acceptors_) a->close();
    });
    ioc_.stop();
    // Once the thread is joined no handler can run any more, which matters because the handler
    // refers to objects of the waiting call.
    thread_.join();
  }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, Catcher& c) : stream(std::move(s)), catcher(c) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer{16 * 1024};
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> res;
    Catcher& catcher;

    void run() {
      parser.header_limit(8 * 1024);
      // One deadline of five seconds from here covers both reading the header and writing the
      // answer, as it is not renewed in between.
      stream.expires_after(std::chrono::seconds(5));
      // The captured shared pointer is what keeps the connection alive; parser, buffer and
      // response are members because the asynchronous calls use them after run() has returned. A
      // failed, oversized or late header drops the last reference and so closes the socket without
      // an answer.
      http::async_read_header(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        auto& req = self->parser.get();
        auto [status, body] = self->catcher.handler_(std::string_view(req.target().data(), req.target().size()));
        self->res = http::response<http::string_body>(static_cast<http::status>(status), req.version());
        self->res.set(http::field::content_type, "text/html; charset=utf-8");
        self->res.set(http::field::cache_control, "no-store");
        self->res.set("Referrer-Policy", "no-referrer");
        self->res.set("X-Frame-Options", "DENY");
        self->res.set("Content-Security-Policy", "frame-ancestors 'none'");
        self->res.keep_alive(false);
        self->res.body() = std::move(body);
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code, std::size_t) {
          beast::error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
      });
    }
  };

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(ioc_), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
      // Ends the loop when the acceptor was closed. Any other error costs only that one
      // connection, and the next accept is still queued.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Connection>(std::move(socket), *this)->run();
      accept(acceptor);
    });
  }

  Handler handler_;
  // Declared before the acceptors so that it is destroyed after them; they need their context
  // until they are gone.
  asio::io_context ioc_{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::thread thread_;
};

// Makes `channel` the waiting attempt; false when the application is exiting.
bool become_active(const std::shared_ptr<Channel>& channel, std::string_view replaced_reason) {
  // The exit flag is tested under the same lock that installs the channel, so an attempt is either
  // refused here or visible to cancel_sign_in_for_exit.
  std::lock_guard l(g_m);
  if (g_exiting) return false;
  if (g_active) g_active->close(replaced_reason);
  g_active = channel;
  return true;
}

void leave_active(const std::shared_ptr<Channel>& channel) {
  std::lock_guard l(g_m);
  // A newer attempt may have taken the place already, and its entry must stay.
  if (g_active == channel) g_active.reset();
}

AuthResult<CallbackOutcome> wait_serve(AuthManager& auth, const std::string& url) {
  const std::string redirect = auth.config.redirect_uri;
  auto channel = std::make_shared<Channel>();
  // Comes before the catcher is started: closing the previous attempt is what makes it stop its
  // own catcher and give up the port.
  if (!become_active(channel, kServeReplaced)) return std::unexpected(oauth_flow(std::string(kServeExit)));
  int port = redirect_port(redirect);
  std::string origin = redirect_origin(redirect);
  // Only an answer that carries this attempt's state ends the wait; any other is ignored.
  auto handler = [channel, redirect, origin, &auth](std::string_view target) -> std::pair<int, std::string> {
    std::string address = origin + std::string(target);
    auto outcome = callback_outcome(address, redirect);
    if (!outcome) return {404, page("Not found")};
    auto params = query_params(address);
    auto returned = params.find("state");
    // Read afresh for each request, so an answer to an attempt whose values were replaced or
    // cleared gets 400 and the wait goes on.
    auto pending = auth.pending_state_copy();
    if (returned == params.end() || !pending || !same_text(returned->second, *pending))
      return {400, page("This answer does not belong to the sign-in in progress")};
    bool ok = outcome->ok;
    std::string error = outcome->error;
    channel->send(std::move(*outcome));
    return {200, page(ok ? "Sign-in received" : "Sign-in failed: " + error)};
  };
  // A sign-in this one replaced may still be closing its catcher: give it a moment.
  std::unique_ptr<Catcher> catcher;
  // Tries every 50 ms for up to two seconds. Each round needs a new Catcher, because a failed
  // start may have left one of the two addresses bound.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);;) {
    catcher = std::make_unique<Catcher>(handler);
    auto started = catcher->start(port);
    if (started) break;
    catcher.reset();
    if (std::chrono::steady_clock::now() >= until) {
      leave_active(channel);
      return std::unexpected(
          AuthError{AuthError::Kind::CallbackServer, "Failed to open auth window: " + started.error().text});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The page that asked gets the address too, so a browser that did not open is no dead end.
  std::string opener_error;
  // A failure here does not end the attempt: the address goes to the listener along with the
  // error, and the wait below still accepts an answer.
  if (auto opened = shell::open_url_checked(url, kOpenerCheck); !opened) {
    opener_error = opened.error().text;
    std::fprintf(stderr, "[auth] The sign-in page could not be opened in a browser: %s\n", opener_error.c_str());
  }
  SignInPageListener listener;
  {
    // Copied out so that the listener runs without g_m held; a slow one would otherwise block exit
    // and other sign-ins.
    std::lock_guard l(g_m);
    listener = g_page_listener;
  }
  if (listener) listener(url, opener_error);

  std::unique_lock l(channel->m);
  // The condition is tested before sleeping, so an answer that came in while the browser was being
  // opened is not lost.
  bool ended = channel->cv.wait_for(l, kServeWaitLimit, [&] { return channel->outcome.has_value() || channel->closed; });
  std::optional<CallbackOutcome> outcome = channel->outcome;
  std::string cancelled = channel->cancelled;
  // Must be released before stop(): the server thread may be inside send() waiting for this mutex,
  // and joining it would then deadlock.
  l.unlock();
  catcher->stop();
  leave_active(channel);
  // A wait that ran out gives the timeout text, a close with a reason gives that reason, and a
  // close without one counts as exit. An outcome wins over all three.
  if (!outcome) return std::unexpected(oauth_flow(std::string(ended ? (cancelled.empty() ? kServeExit : cancelled) : kServeTimeout)));
  return *outcome;
}

// The window's context: owned by the window, freed when it is gone.
struct WindowContext {
  std::string redirect_uri;
  std::shared_ptr<Channel> channel;
};

int window_navigation(void* context, const char* uri) {
  auto* c = static_cast<WindowContext*>(context);
  // A null address is treated as empty text, which does not match the redirect, so the navigation
  // is allowed (1).
  return on_auth_navigation(c->redirect_uri, *c->channel, uri ? uri : "") ? 1 : 0;
}

void window_closed(void* context) {
  auto* c = static_cast<WindowContext*>(context);
  // Wakes the waiting sign-in if it has no outcome yet; after one was delivered this changes
  // nothing for it. The channel is shared, so deleting the context does not take it from the
  // waiting thread.
  c->channel->close();
  g_window_open = false;
  delete c;
}

AuthResult<CallbackOutcome> wait_window(AuthManager& auth, const std::string& url, KvAuthWindowOpen open_fn,
                                        KvAuthWindowClose close_fn) {
  auto channel = std::make_shared<Channel>();
  if (!become_active(channel, kWindowClosed)) {
    g_window_open = false;
    return std::unexpected(oauth_flow(std::string(kWindowClosed)));
  }
  // Passes to the window when open_fn succeeds and is then freed by window_closed; on failure it
  // is still ours and is deleted below.
  auto* context = new WindowContext{auth.config.redirect_uri, channel};
  KvAuthWindowRequest request{url.c_str(), kTitle, kWidth, kHeight, context, window_navigation, window_closed};
  char error[512] = {0};
  if (open_fn(&request, error, sizeof error) != 0) {
    delete context;
    g_window_open = false;
    leave_active(channel);
    return std::unexpected(AuthError{AuthError::Kind::CallbackServer, std::string("Failed to open auth window: ") + error});
  }
  std::unique_lock l(channel->m);
  // There is no time limit as in --serve mode, because closing the window ends the wait.
  channel->cv.wait(l, [&] { return channel->outcome.has_value() || channel->closed; });
  std::optional<CallbackOutcome> outcome = channel->outcome;
  l.unlock();
  leave_active(channel);
  if (!outcome) return std::unexpected(oauth_flow(std::string(kWindowClosed)));
  if (outcome->ok && close_fn) close_fn();
  return *outcome;
}

}  // namespace

void set_sign_in_page_listener(SignInPageListener listener) {
  std::lock_guard l(g_m);
  g_page_listener = std::move(listener);
}

bool cancel_sign_in_for_exit() {
  std::shared_ptr<Channel> active;
  {
    std::lock_guard l(g_m);
    g_exiting = true;
    // Setting the flag and reading the active attempt under one lock leaves no gap through which a
    // new attempt could slip. The channel is closed after the lock is released.
    active = g_active;
  }
  const bool window = shell::window_module_symbol("kestrelvane_auth_window_open") != nullptr;
  if (active) active->close(window ? kWindowClosed : kServeExit);
  if (window)
    if (auto close_fn = reinterpret_cast<KvAuthWindowClose>(shell::window_module_symbol("kestrelvane_auth_window_close")))
      close_fn();
  return active != nullptr;
}

std::optional<CallbackOutcome> callback_outcome(std::string_view url, std::string_view redirect_uri) {
  if (url.substr(0, redirect_uri.size()) != redirect_uri) return std::nullopt;
  auto params = query_params(url);
  CallbackOutcome o;
  auto code = params.find("code");
  auto state = params.find("state");
  // Both values are needed for success. "?error=access_denied" gives that error, and a code
  // without a state gives "unknown".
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
    // Claimed before build_authorize_url, which replaces the pending values: a second request must
    // fail here without disturbing the window that is open. Each early return below has to release
    // the flag again.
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
