#include "shell/host_connection.h"

#include <openssl/crypto.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "shell/assets.h"

namespace shell::host_detail {
namespace {

constexpr std::string_view kCookie = "kv_token";
constexpr auto kEventPing = std::chrono::seconds(15);
// A page sends nothing on its event socket; a message larger than this ends it.
constexpr std::size_t kSocketMessageMax = 1024;
// Larger arguments are read on a worker, so a big call never holds up the io threads.
constexpr std::size_t kInlineArgs = 64 * 1024;
// The field in which a page states its scope for a call; passed on to the command as sent.
constexpr const char* kScopeField = "X-Kestrelvane-Scope";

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

// Where the token link sends the browser: its own path as sent (a decoded one could carry
// line breaks), or "/" when a browser could read it as another host ("//x", "/\x": a backslash
// is a slash to a browser) or it holds anything but printable ASCII.
std::string local_location(std::string_view path) {
  const bool local = path.starts_with('/') && !path.starts_with("//") &&
                     std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
  return local ? std::string(path) : std::string("/");
}

// One event's text message on the event socket: its name, a line break, its JSON text.
std::string socket_message(std::string_view frame) {
  constexpr std::string_view event = "event: ", data = "\ndata: ";
  if (frame.starts_with(event)) frame.remove_prefix(event.size());
  const auto cut = frame.find(data);
  std::string out(frame.substr(0, cut));
  out += '\n';
  if (cut != std::string_view::npos) {
    auto payload = frame.substr(cut + data.size());
    while (payload.ends_with('\n')) payload.remove_suffix(1);
    out.append(payload);
  }
  return out;
}

}  // namespace

// Host, Origin and token, in that order; nothing when the request may go on. A field that
// decides the gate may come once only.
std::shared_ptr<Response> Session::gate(const Request& req) {
  for (auto [field, name] : {std::pair{http::field::host, "Host"}, std::pair{http::field::origin, "Origin"},
                             std::pair{http::field::authorization, "Authorization"}})
    if (req.count(field) > 1) return plain(version_, 400, fmt::format("Bad request: more than one {} field", name));
  if (req.count(kScopeField) > 1) return plain(version_, 400, fmt::format("Bad request: more than one {} field", kScopeField));
  auto host = req[http::field::host];
  if (host != core_->host_ip && host != core_->host_name) return plain(version_, 403, "Forbidden: unexpected Host");
  if (req.find(http::field::origin) != req.end()) {
    auto origin = req[http::field::origin];
    if (origin != core_->origin_ip && origin != core_->origin_name)
      return plain(version_, 403, "Forbidden: foreign Origin");
  } else if (websocket::is_upgrade(req)) {
    // A browser always names the page that opens a WebSocket.
    return plain(version_, 403, "Forbidden: a WebSocket needs its Origin");
  }
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  if (req.method() == http::verb::get && q != std::string_view::npos) {
    if (auto link = query_param(target.substr(q + 1), "token")) {
      if (!same_secret(*link, core_->token)) return plain(version_, 401, "Unauthorized");
      auto res = plain(version_, 303, "");
      res->set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, core_->token));
      res->set(http::field::location, local_location(target.substr(0, q)));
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

void Session::route() {
  stream_.expires_never();
  Request& req = parser_->get();
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (req.method() == http::verb::post && path.starts_with("/ipc/") && path.size() > 5) return ipc(path.substr(5));
  const bool head = req.method() == http::verb::head;
  if (req.method() == http::verb::get && path == "/events") return websocket::is_upgrade(req) ? event_socket() : events();
  if (req.method() == http::verb::get || head) return asset(path, head);
  return reply(plain(version_, 404, "Not found"));
}

void Session::ipc(std::string_view encoded_name) {
  std::string name = percent_decode(encoded_name, false);
  auto& request_body = parser_->get().body();
  std::string body = std::move(request_body.text);
  std::optional<std::string> scope;
  if (auto field = parser_->get().find(kScopeField); field != parser_->get().end())
    scope.emplace(field->value().data(), field->value().size());
  const bool on_worker = body.size() > kInlineArgs;
  auto signal = std::make_shared<CallSignal>();
  call_ = signal;
  std::weak_ptr<Core> weak_core = core_;
  auto call = [self = shared_from_this(), weak_core, signal, scope = std::move(scope), name = std::move(name),
               body = std::move(body)] {
    if (self->core_->stopped) return;
    self->core_->dispatcher.invoke(name, body, [self, weak_core](Reply r) {
      auto core = weak_core.lock();
      if (!core || core->stopped) return;
      auto res = make_response(self->version_, r.ok ? 200 : 400, "application/json", std::move(r.body));
      // An immediate command answered on the connection's own strand replies at once.
      asio::dispatch(self->stream_.get_executor(), [self, res = std::move(res)] { self->answer_call(res); });
    }, Caller{signal, scope});
  };
  // Reading a large argument text takes a while: it runs on a worker.
  if (on_worker) asio::post(core_->app.runtime(), std::move(call));
  else call();
  if (call_) watch_call();
}

void Session::answer_call(std::shared_ptr<Response> res) {
  if (closed_) return;
  call_.reset();
  if (!watching_) return reply(std::move(res));
  answer_ = std::move(res);
  error_code ignored;
  stream_.socket().cancel(ignored);
}

// While a call runs, the connection is read: what the peer sends early (a next request) stays
// in the buffer for after the answer. The end of its sending (a close, or a half-close after
// the request) ends the call's signal, but the answer still goes out once it is ready, and
// the connection closes after it; a reset or another error ends the connection at once.
void Session::watch_call() {
  const auto room = std::min<std::size_t>(scratch_.size(), buffer_.max_size() - buffer_.size());
  if (room == 0) return;
  watching_ = true;
  stream_.socket().async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->watching_ = false;
    self->buffer_.commit(n);
    const bool sent_all = ec == asio::error::eof;
    if (ec && ec != asio::error::operation_aborted && !sent_all) return self->shutdown();
    if (sent_all) self->keep_alive_ = false;
    if (auto res = std::move(self->answer_)) return self->reply(std::move(res));
    if (self->closed_ || !self->call_) return;
    if (sent_all) {
      auto call = self->call_;  // ending it may answer, and answering drops call_
      return call->end();
    }
    self->watch_call();
  });
}

void Session::asset(std::string_view path, bool head) {
  // The table decodes the path itself, so it gets it as sent.
  auto served = assets::serve(path);
  if (!served) return reply(plain(version_, 404, served.error().text));
  auto res = make_response(version_, 200, std::string(served->content_type), std::move(served->body));
  if (head) {
    const auto size = res->body().size();
    res->body().clear();
    res->content_length(size);
  }
  reply(res);
}

// Takes one of the host's event streams and subscribes to the events; false when all are taken.
bool Session::subscribe() {
  if (core_->event_streams.fetch_add(1) >= core_->options.max_event_streams) {
    core_->event_streams.fetch_sub(1);
    return false;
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
  return true;
}

void Session::events() {
  if (!subscribe()) return reply_and_close(plain(version_, 503, "Too many event streams"));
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

void Session::append_chunk(std::string_view data) {
  out_ += fmt::format("{:x}\r\n", data.size());
  out_.append(data);
  out_ += "\r\n";
}

// The page never sends anything on the stream; a read ending means it went away.
void Session::watch_peer() {
  stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->shutdown();
    self->watch_peer();
  });
}

void Session::arm_ping() {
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

void Session::drain() {
  if (closed_ || !sub_) return;
  if (ws_) {
    while (messages_.size() < 256) {
      auto frame = sub_->next(std::chrono::milliseconds(0));
      if (!frame) break;
      messages_.push_back(socket_message(*frame));
    }
    return send_message();
  }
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

// Ends the connection when a write has not gone out within kWriteTimeout: a page that stopped
// reading.
void Session::arm_write_deadline() {
  write_deadline_.expires_after(kWriteTimeout);
  write_deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->shutdown();
  });
}

void Session::write_out() {
  if (writing_ || out_.empty() || closed_) return;
  writing_ = true;
  sending_ = std::move(out_);
  out_.clear();
  arm_write_deadline();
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

// The page's events over a WebSocket on this connection: one text message per event, pings
// while it is idle, and the same bounds as a stream of server-sent events.
void Session::event_socket() {
  if (!subscribe()) return reply_and_close(plain(version_, 503, "Too many event streams"));
  ws_.emplace(stream_);
  ws_->read_message_max(kSocketMessageMax);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kWriteTimeout;
  // A ping after kEventPing without a word from the page; none for as long again ends it.
  timeout.idle_timeout = 2 * kEventPing;
  timeout.keep_alive_pings = true;
  ws_->set_option(timeout);
  ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "Kestrelvane");
    res.set(http::field::cache_control, "no-store");
  }));
  ws_->text(true);
  writing_ = true;  // events wait for the handshake
  ws_->async_accept(parser_->get(), [self = shared_from_this()](error_code ec) {
    self->writing_ = false;
    if (ec) return self->shutdown();
    self->release_request();
    self->read_socket();
    self->drain();
  });
}

// Messages from the page are read and dropped; one past the cap, a close or an error ends it.
void Session::read_socket() {
  ws_->async_read(ws_in_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->shutdown();
    self->ws_in_.clear();
    self->read_socket();
  });
}

void Session::send_message() {
  if (writing_ || closed_) return;
  if (messages_.empty()) {
    if (sub_->closed()) close_socket();
    return;
  }
  writing_ = true;
  sending_ = std::move(messages_.front());
  messages_.pop_front();
  arm_write_deadline();
  ws_->async_write(asio::buffer(sending_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    self->write_deadline_.cancel();
    if (ec) return self->shutdown();
    self->drain();
  });
}

// The events ended (the host stops, or the page fell too far behind): the page is told so.
void Session::close_socket() {
  if (ending_) return;
  ending_ = true;
  writing_ = true;
  arm_write_deadline();
  ws_->async_close(websocket::close_code::going_away, [self = shared_from_this()](error_code) {
    self->writing_ = false;
    self->shutdown();
  });
}

}  // namespace shell::host_detail
