#include "shell/host.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "shell/assets.h"

namespace shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kCookie = "kv_token";
constexpr auto kEventPing = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// One io thread per core, at least two.
int io_threads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }
constexpr std::size_t kBodyReadSize = 64 * 1024;
// Larger arguments are read on a worker, so a big call never holds up the io threads.
constexpr std::size_t kInlineArgs = 64 * 1024;
// Descriptors kept free beside the connections (databases, files, the sign-in catcher).
constexpr std::size_t kSpareDescriptors = 256;

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; with `plus`, "+" is a blank (query form).
std::string percent_decode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded value of one query parameter, if present.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name)
      found = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

std::string cookie_token(std::string_view header) {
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

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The headers every answer carries.
void common_headers(Response& res) {
  res.set(http::field::server, "Kestrelvane");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

std::shared_ptr<Response> make_response(unsigned version, int status, std::string content_type, std::string body) {
  auto res = std::make_shared<Response>(static_cast<http::status>(status), version);
  common_headers(*res);
  res->set(http::field::content_type, content_type);
  res->body() = std::move(body);
  res->prepare_payload();
  return res;
}

std::shared_ptr<Response> plain(unsigned version, int status, std::string_view text) {
  return make_response(version, status, "text/plain; charset=utf-8", std::string(text));
}

class Session;

// What every connection shares; outlives the Host object while calls are still out.
struct Core {
  Dispatcher& dispatcher;
  App& app;
  HostOptions options;
  std::string token;
  std::uint16_t port = 0;
  std::string host_ip, host_name, origin_ip, origin_name;

  // One context per io thread; a connection stays on the context it was accepted for, so its
  // handlers never pass between threads. The first also runs the listener.
  std::vector<std::unique_ptr<asio::io_context>> iocs = [] {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (int i = 0; i < io_threads(); ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }();
  asio::io_context& ioc = *iocs[0];
  std::atomic<std::size_t> next_context{0};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> event_streams{0};
  std::atomic<std::uint64_t> body_bytes{0};  // reserved by request bodies being read or served
  std::size_t max_connections = 0;  // the option, within the process's descriptor limit

  std::mutex m;
  std::list<std::weak_ptr<Session>> sessions;  // oldest first

  Core(Dispatcher& d, App& a, HostOptions o) : dispatcher(d), app(a), options(std::move(o)) {}
};

// One connection: request heads and bodies under deadlines, then a reply or an event stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Core> core)
      : stream_(std::move(socket)), core_(std::move(core)), ping_(stream_.get_executor()),
        write_deadline_(stream_.get_executor()) {}

  ~Session() {
    release_budget();
    if (sub_) {
      sub_->on_ready(nullptr);
      sub_->close();
      core_->event_streams.fetch_sub(1);
    }
    std::lock_guard l(core_->m);
    unlist();
  }

  void start() {
    {
      std::lock_guard l(core_->m);
      self_entry_ = core_->sessions.insert(core_->sessions.end(), weak_from_this());
      registered_ = true;
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  bool proven() const { return proven_.load(); }

  // Takes the connection off the host's list (under Core::m) so that the next eviction picks
  // another one while this one is still closing.
  void unlist() {
    if (registered_) core_->sessions.erase(self_entry_);
    registered_ = false;
  }

  // Ends the connection from any thread.
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

 private:
  void read_head() {
    if (core_->stopped) return shutdown();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
    // The body limit is applied once the head has passed the gate.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_->options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return reply_and_close(plain(11, 431, "Request header fields too large"));
    if (ec) return shutdown();
    const auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    if (auto refused = gate(req)) {
      if (parser_->is_done()) return reply(refused);
      return reply_and_close(refused);  // its body is never read
    }
    proven_ = true;

    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::post && path.starts_with("/ipc/")) {
      auto encoding = req[http::field::content_encoding];
      if (!encoding.empty() && !beast::iequals(encoding, "identity"))
        return reply_and_close(plain(version_, 415, "Content-Encoding is not accepted; send the JSON text as is"));
    }
    if (auto length = parser_->content_length(); length && *length > core_->options.body_limit)
      return reply_and_close(plain(version_, 413, "Request body too large"));
    if (parser_->is_done()) return route();
    // The body's share of the process-wide budget: its length, or the limit when unknown.
    if (!reserve_budget(parser_->content_length().value_or(core_->options.body_limit)))
      return reply_and_close(plain(version_, 503, "Service unavailable: too many request bodies in progress"));
    parser_->body_limit(core_->options.body_limit);
    // Bodies are read in large pieces; an idle connection keeps its small buffer.
    buffer_.reserve(kBodyReadSize);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      asio::async_write(stream_, asio::buffer(go_on), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->shutdown();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    body_started_ = std::chrono::steady_clock::now();
    body_read_ = 0;
    read_body_piece();
  }

  // Reads the body piece by piece: the whole within body_timeout, and after body_grace at
  // least min_body_rate bytes a second on average, so a slow body cannot hold its share.
  void read_body_piece() {
    const auto& o = core_->options;
    const auto left = body_started_ + o.body_timeout - std::chrono::steady_clock::now();
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::max(o.body_grace, std::chrono::milliseconds(1000))));
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec == http::error::body_limit) {
        self->release_request();  // before answering: the refused bytes are not kept while it lingers
        return self->reply_and_close(plain(self->version_, 413, "Request body too large"));
      }
      if (ec) return self->shutdown();
      if (self->parser_->is_done()) return self->route();
      self->body_read_ += n;
      const auto& opts = self->core_->options;
      const auto late = std::chrono::steady_clock::now() - self->body_started_ - opts.body_grace;
      if (late > std::chrono::steady_clock::duration::zero() &&
          static_cast<double>(self->body_read_) <
              static_cast<double>(opts.min_body_rate) * std::chrono::duration<double>(late).count()) {
        self->release_request();
        return self->reply_and_close(plain(self->version_, 408, "Request body too slow"));
      }
      self->read_body_piece();
    });
  }

  bool reserve_budget(std::uint64_t bytes) {
    auto& used = core_->body_bytes;
    auto now = used.load();
    do {
      if (now + bytes > core_->options.body_budget) return false;
    } while (!used.compare_exchange_weak(now, now + bytes));
    reserved_ = bytes;
    return true;
  }

  void release_budget() {
    if (reserved_) core_->body_bytes.fetch_sub(reserved_);
    reserved_ = 0;
  }

  // Host, Origin and token, in that order; nothing when the request may go on. A field that
  // decides the gate may come once only.
  std::shared_ptr<Response> gate(const Request& req) {
    for (auto [field, name] : {std::pair{http::field::host, "Host"}, std::pair{http::field::origin, "Origin"},
                               std::pair{http::field::authorization, "Authorization"}})
      if (req.count(field) > 1) return plain(version_, 400, fmt::format("Bad request: more than one {} field", name));
    auto host = req[http::field::host];
    if (host != core_->host_ip && host != core_->host_name) return plain(version_, 403, "Forbidden: unexpected Host");
    if (req.find(http::field::origin) != req.end()) {
      auto origin = req[http::field::origin];
      if (origin != core_->origin_ip && origin != core_->origin_name)
        return plain(version_, 403, "Forbidden: foreign Origin");
    }
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    if (req.method() == http::verb::get && q != std::string_view::npos) {
      if (auto link = query_param(target.substr(q + 1), "token")) {
        if (!same_secret(*link, core_->token)) return plain(version_, 401, "Unauthorized");
        auto res = plain(version_, 303, "");
        res->set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, core_->token));
        // The raw path goes back: a decoded one could carry line breaks, "//" another host.
        std::string path(target.substr(0, q));
        if (path.empty() || path.starts_with("//")) path = "/";
        res->set(http::field::location, path);
        return res;
      }
    }
    auto auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    std::string_view a(auth.data(), auth.size());
    if (a.size() > bearer.size() && a.starts_with(bearer) && same_secret(a.substr(bearer.size()), core_->token))
      return nullptr;
    auto cookie = cookie_token(std::string_view(req[http::field::cookie].data(), req[http::field::cookie].size()));
    if (!cookie.empty() && same_secret(cookie, core_->token)) return nullptr;
    return plain(version_, 401, "Unauthorized: open the address printed when the application started");
  }

  void route() {
    stream_.expires_never();
    Request& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::post && path.starts_with("/ipc/") && path.size() > 5) return ipc(path.substr(5));
    const bool head = req.method() == http::verb::head;
    if (req.method() == http::verb::get && path == "/events") return events();
    if (req.method() == http::verb::get || head) return asset(path, head);
    return reply(plain(version_, 404, "Not found"));
  }

  void ipc(std::string_view encoded_name) {
    std::string name = percent_decode(encoded_name, false);
    std::string body = std::move(parser_->get().body());
    std::weak_ptr<Core> weak_core = core_;
    auto call = [self = shared_from_this(), weak_core, name = std::move(name), body = std::move(body)] {
      if (self->core_->stopped) return;
      self->core_->dispatcher.invoke(name, body, [self, weak_core](Reply r) {
        auto core = weak_core.lock();
        if (!core || core->stopped) return;
        auto res = make_response(self->version_, r.ok ? 200 : 400, "application/json", std::move(r.body));
        // An immediate command answered on the connection's own strand replies at once.
        asio::dispatch(self->stream_.get_executor(), [self, res = std::move(res)] { self->reply(res); });
      });
    };
    // Reading a large argument text takes a while; it happens on a worker.
    if (body.size() > kInlineArgs) return asio::post(core_->app.runtime(), std::move(call));
    call();
  }

  void asset(std::string_view path, bool head) {
    // The table decodes the path itself, so it gets it as sent.
    auto served = assets::serve(path);
    if (!served) return reply(plain(version_, 404, served.error().text));
    auto res = make_response(version_, 200, std::string(served->content_type), std::move(served->body));
    res->set(http::field::cache_control, "no-cache");
    if (head) {
      const auto size = res->body().size();
      res->body().clear();
      res->content_length(size);
    }
    reply(res);
  }

  void reply(std::shared_ptr<Response> res) {
    release_budget();
    res->keep_alive(keep_alive_ && !core_->stopped);
    const bool again = res->keep_alive();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, again](error_code ec, std::size_t) {
      if (ec) return self->shutdown();
      if (!again) return self->linger_close();
      self->read_head();
    });
  }

  // Answers and ends the connection; an unread body is never read.
  void reply_and_close(std::shared_ptr<Response> res) {
    keep_alive_ = false;
    reply(std::move(res));
  }

  // Frees the request read so far and its buffer.
  void release_request() {
    release_budget();
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

  // Ends the sending side, then reads (and drops) what the peer still sends for a moment, so
  // that it can read the answer before the connection closes.
  void linger_close() {
    if (closed_) return;
    release_request();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->discarded_ += n;
      if (ec || self->discarded_ > 4 * 1024 * 1024) return self->shutdown();
      self->discard();
    });
  }

  // ---- Event stream ----------------------------------------------------------------------

  void events() {
    if (core_->event_streams.fetch_add(1) >= core_->options.max_event_streams) {
      core_->event_streams.fetch_sub(1);
      return reply_and_close(plain(version_, 503, "Too many event streams"));
    }
    sub_ = core_->app.events().subscribe();
    std::weak_ptr<Session> weak = weak_from_this();
    std::weak_ptr<Core> weak_core = core_;
    auto executor = stream_.get_executor();
    sub_->on_ready([weak, weak_core, executor] {
      // The host's loop outlives this post while `core` is held.
      auto core = weak_core.lock();
      if (!core || core->stopped) return;
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->drain();
      });
    });
    out_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nX-Accel-Buffering: no\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
        "Content-Security-Policy: frame-ancestors 'none'\r\nCross-Origin-Resource-Policy: same-origin\r\n"
        "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
    append_chunk(": connected\nretry: 1000\n\n");
    write_out();
    watch_peer();
    arm_ping();
  }

  void append_chunk(std::string_view data) {
    out_ += fmt::format("{:x}\r\n", data.size());
    out_.append(data);
    out_ += "\r\n";
  }

  // The page never sends anything on the stream; a read ending means it went away.
  void watch_peer() {
    stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->shutdown();
      self->watch_peer();
    });
  }

  void arm_ping() {
    ping_.expires_after(kEventPing);
    ping_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (!self->writing_) {
        self->append_chunk(": ping\n\n");
        self->write_out();
      }
      self->arm_ping();
    });
  }

  void drain() {
    if (closed_ || !sub_) return;
    if (writing_) {
      more_ = true;
      return;
    }
    std::size_t taken = 0;
    while (taken < 256 * 1024) {
      auto frame = sub_->next(std::chrono::milliseconds(0));
      if (!frame) break;
      taken += frame->size();
      append_chunk(*frame);
    }
    if (sub_->closed() && !taken) {
      out_ += "0\r\n\r\n";
      ending_ = true;
    }
    if (!out_.empty()) write_out();
  }

  void write_out() {
    if (writing_ || out_.empty() || closed_) return;
    writing_ = true;
    sending_ = std::move(out_);
    out_.clear();
    write_deadline_.expires_after(kWriteTimeout);
    write_deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->shutdown();  // a page that stopped reading
    });
    asio::async_write(stream_.socket(), asio::buffer(sending_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      self->write_deadline_.cancel();
      if (ec || self->ending_) return self->shutdown();
      if (!self->out_.empty()) return self->write_out();
      if (self->more_ || (self->sub_ && self->sub_->closed())) {
        self->more_ = false;
        self->drain();
      }
    });
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    ping_.cancel();
    write_deadline_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (sub_) sub_->on_ready(nullptr);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{64 * 1024 + kBodyReadSize};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t reserved_ = 0;  // this request's share of Core::body_bytes
  std::uint64_t body_read_ = 0;
  std::chrono::steady_clock::time_point body_started_;
  std::shared_ptr<Core> core_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  std::atomic<bool> proven_{false};
  bool closed_ = false;
  std::list<std::weak_ptr<Session>>::iterator self_entry_;
  bool registered_ = false;

  std::shared_ptr<EventHub::Subscription> sub_;
  asio::steady_timer ping_;
  asio::steady_timer write_deadline_;
  std::string out_, sending_;
  bool writing_ = false, more_ = false, ending_ = false;
  std::array<char, 512> scratch_;
  std::size_t discarded_ = 0;
};

std::size_t connection_count(Core& core) {
  std::lock_guard l(core.m);
  return core.sessions.size();
}

// Ends the oldest connection that never showed the token, to make room for a new one; false
// when every connection has shown it.
bool evict_oldest_unproven(Core& core) {
  std::shared_ptr<Session> evicted;
  std::vector<std::shared_ptr<Session>> looked_at;  // released after the lock: a last one ends its session
  {
    std::lock_guard l(core.m);
    for (auto& w : core.sessions) {
      auto s = w.lock();
      if (!s) continue;
      if (!s->proven()) {
        s->unlist();  // `w` is gone now
        evicted = std::move(s);
        break;
      }
      looked_at.push_back(std::move(s));
    }
  }
  looked_at.clear();
  if (!evicted) return false;
  evicted->close();
  return true;
}

// As many connections as the option allows and the descriptor limit leaves room for.
std::size_t connection_cap(std::size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const auto limit = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t room = limit > 2 * kSpareDescriptors ? limit - kSpareDescriptors : limit / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

void accept_next(const std::shared_ptr<Core>& core) {
  auto& context = *core->iocs[core->next_context.fetch_add(1) % core->iocs.size()];
  core->acceptor.async_accept(asio::make_strand(context), [core](error_code ec, tcp::socket socket) {
    if (core->stopped) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors: a connection without the token makes room for the waiting one.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) evict_oldest_unproven(*core);
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(core->ioc, std::chrono::milliseconds(50));
      timer->async_wait([core, timer](error_code) { accept_next(core); });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    bool refuse = false;
    if (connection_count(*core) >= core->max_connections) refuse = !evict_oldest_unproven(*core);
    if (refuse) {
      socket.close(ignored);
    } else {
      std::make_shared<Session>(std::move(socket), core)->start();
    }
    accept_next(core);
  });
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
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool stopping = false;
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() { stop(); }

kv::Result<std::unique_ptr<Host>> Host::start(Dispatcher& dispatcher, App& app, HostOptions options) {
  auto impl = std::make_unique<Impl>();
  auto core = std::make_shared<Core>(dispatcher, app, options);
  core->max_connections = connection_cap(options.max_connections);
  core->token = options.token.empty() ? random_token() : options.token;
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (ec) {
    if (options.port == 0) return kv::fail("Could not bind a loopback port on 127.0.0.1");
    return kv::fail(fmt::format("Port {} on 127.0.0.1 is already in use; set KESTRELVANE_PORT to a free port",
                                options.port));
  }
  core->acceptor.listen(1024, ec);
  if (ec) return kv::fail(fmt::format("Could not listen on 127.0.0.1:{}: {}", options.port, ec.message()));
  ::fcntl(core->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  core->port = core->acceptor.local_endpoint().port();
  core->host_ip = fmt::format("127.0.0.1:{}", core->port);
  core->host_name = fmt::format("localhost:{}", core->port);
  core->origin_ip = "http://" + core->host_ip;
  core->origin_name = "http://" + core->host_name;

  impl->core = core;
  for (auto& context : core->iocs) impl->work.emplace_back(context->get_executor());
  accept_next(core);
  const int threads = static_cast<int>(core->iocs.size());
  impl->running = threads;
  Impl* self = impl.get();
  for (int i = 0; i < threads; ++i)
    impl->threads.emplace_back([self, core, i] {
      for (;;) {
        try {
          core->iocs[i]->run();
          break;
        } catch (...) {
          // A handler's exception ends only that handler.
        }
      }
      std::lock_guard l(self->m);
      --self->running;
      self->cv.notify_all();
    });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

std::uint16_t Host::port() const { return impl_->core->port; }
const std::string& Host::token() const { return impl_->core->token; }
std::string Host::open_url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->core->port, impl_->core->token);
}

void Host::stop(std::chrono::milliseconds deadline) {
  if (!impl_) return;
  {
    std::lock_guard l(impl_->m);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  auto core = impl_->core;
  core->stopped = true;
  core->app.events().close_all();
  asio::post(core->ioc, [core] {
    error_code ignored;
    core->acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard l(core->m);
      for (auto& w : core->sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->close();
  });
  impl_->work.clear();
  {
    std::unique_lock l(impl_->m);
    if (!impl_->cv.wait_for(l, deadline, [&] { return impl_->running == 0; }))
      for (auto& context : core->iocs) context->stop();
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace shell
