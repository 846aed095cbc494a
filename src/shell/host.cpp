#include "shell/host.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "shell/assets.h"

namespace shell {
namespace {

constexpr const char* kCookie = "kv_token";
constexpr auto kEventPing = std::chrono::seconds(15);

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_token(const httplib::Request& req) {
  auto header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    auto part = rest.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == kCookie) return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

struct Host::Impl {
  Dispatcher& dispatcher;
  App& app;
  std::string token;
  std::uint16_t port = 0;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> stopping{false};

  Impl(Dispatcher& d, App& a, std::string t) : dispatcher(d), app(a), token(std::move(t)) {}

  bool host_allowed(const httplib::Request& req) const {
    auto host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    auto origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }
  bool authorised(const httplib::Request& req) const {
    auto auth = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && std::string_view(auth).substr(0, bearer.size()) == bearer &&
        same_secret(std::string_view(auth).substr(bearer.size()), token))
      return true;
    auto cookie = cookie_token(req);
    return !cookie.empty() && same_secret(cookie, token);
  }

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (!host_allowed(req)) {
      plain(res, 403, "Forbidden: unexpected Host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin_allowed(req)) {
      plain(res, 403, "Forbidden: foreign Origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token)) {
        plain(res, 401, "Unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token));
      res.set_redirect(req.path.empty() ? "/" : req.path, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authorised(req)) {
      plain(res, 401, "Unauthorized: open the address printed when the application started");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatcher.invoke(name, req.body, [promise](Reply r) { promise->set_value(std::move(r)); });
    Reply reply = future.get();
    res.status = reply.ok ? 200 : 400;
    res.set_content(std::move(reply.body), "application/json");
  }

  void events(const httplib::Request&, httplib::Response& res) {
    auto sub = app.events().subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            static constexpr std::string_view hello = ": connected\nretry: 1000\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (stopping || sub->closed()) return false;
          auto frame = sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(kEventPing));
          if (stopping || sub->closed()) return false;
          if (!frame) {
            static constexpr std::string_view ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          return sink.write(frame->data(), frame->size());
        },
        [sub](bool) { sub->close(); });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    // The table decodes the path itself, so it gets the request target as sent.
    std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
    auto served = assets::serve(target.substr(0, target.find('?')));
    if (!served) {
      plain(res, 404, served.error().text);
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(served->body), std::string(served->content_type));
  }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() { stop(); }

kv::Result<std::unique_ptr<Host>> Host::start(Dispatcher& dispatcher, App& app, HostOptions options) {
  auto impl = std::make_unique<Impl>(dispatcher, app, options.token.empty() ? random_token() : options.token);
  auto& s = impl->server;
  // Event streams hold a thread each; keep plenty for calls beside them.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(2);
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(256 * 1024 * 1024);
  Impl* self = impl.get();
  s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) { return self->gate(req, res); });
  s.Post(R"(/ipc/(.+))", [self](const httplib::Request& req, httplib::Response& res) { self->ipc(req, res); });
  s.Get("/events", [self](const httplib::Request& req, httplib::Response& res) { self->events(req, res); });
  s.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) { self->asset(req, res); });
  // Remember the listening socket: the library listens with a backlog of 5, which drops
  // connections under a burst of calls, so it is raised after binding.
  auto listen_fd = std::make_shared<int>(-1);
  s.set_socket_options([listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_fd = sock;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    plain(res, 500, "Internal error");
  });

  if (options.port == 0) {
    int port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) return kv::fail("Could not bind a loopback port on 127.0.0.1");
    impl->port = static_cast<std::uint16_t>(port);
  } else {
    if (!s.bind_to_port("127.0.0.1", options.port))
      return kv::fail(fmt::format("Port {} on 127.0.0.1 is already in use; set KESTRELVANE_PORT to a free port",
                                  options.port));
    impl->port = options.port;
  }
  if (*listen_fd >= 0) ::listen(*listen_fd, 1024);
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

std::uint16_t Host::port() const { return impl_->port; }
const std::string& Host::token() const { return impl_->token; }
std::string Host::open_url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token); }

void Host::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->app.events().close_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace shell
