#include "shell/host_connection.h"

#include <sys/resource.h>

#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace shell::host_detail {
namespace {

// Descriptors kept free beside the connections (databases, files, the sign-in catcher).
constexpr std::size_t kSpareDescriptors = 256;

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

}  // namespace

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

Session::~Session() {
  release_budget();
  if (sub_) {
    sub_->on_ready(nullptr);
    sub_->close();
    core_->event_streams.fetch_sub(1);
  }
  std::lock_guard l(core_->m);
  unlist();
}

void Session::start() {
  {
    std::lock_guard l(core_->m);
    self_entry_ = core_->sessions.insert(core_->sessions.end(), weak_from_this());
    registered_ = true;
  }
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
}

void Session::read_head() {
  if (core_->stopped) return shutdown();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  // The body limit is applied once the head has passed the gate.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(core_->options.head_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
}

void Session::on_head(error_code ec) {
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
  if (parser_->is_done()) return body_done();
  // The body's share of the process-wide budget: its length, or the limit when unknown. A small
  // body has room past it, so a full budget does not refuse an ordinary call.
  const auto length = parser_->content_length();
  if (!reserve_budget(length.value_or(core_->options.body_limit), length && *length <= core_->options.small_body))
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

void Session::read_body() {
  body_started_ = std::chrono::steady_clock::now();
  body_read_ = 0;
  read_body_piece();
}

// Reads the body piece by piece: the whole within body_timeout, and after body_grace at
// least min_body_rate bytes a second on average, so a slow body cannot hold its share.
void Session::read_body_piece() {
  const auto& o = core_->options;
  const auto left = body_started_ + o.body_timeout - std::chrono::steady_clock::now();
  stream_.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::max(o.body_grace, std::chrono::milliseconds(1000))));
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t n) {
    if (ec == http::error::body_limit) {
      self->release_request();  // before answering: the refused bytes are not kept while it lingers
      return self->reply_and_close(plain(self->version_, 413, "Request body too large"));
    }
    if (ec) return self->shutdown();
    if (self->parser_->is_done()) return self->body_done();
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

// A body gathered in pieces is joined into one string: for a moment it is held twice, and what
// that passes of its share is taken from the budget as well.
void Session::body_done() {
  auto& body = parser_->get().body();
  if (body.pieces.empty()) return route();
  const std::uint64_t twice = 2 * static_cast<std::uint64_t>(body.gathered);
  const std::uint64_t share = reserved_;
  if (twice > share && !reserve_budget(twice - share, false)) {
    release_request();
    return reply_and_close(plain(version_, 503, "Service unavailable: too many request bodies in progress"));
  }
  body.join();
  if (reserved_ > share) {
    core_->body_bytes.fetch_sub(reserved_ - share);
    reserved_ = share;
  }
  route();
}

// Adds `bytes` to this request's share when the budget has room (small bodies: with the extra
// room for them).
bool Session::reserve_budget(std::uint64_t bytes, bool small) {
  const auto& o = core_->options;
  const auto limit = o.body_budget + (small ? o.small_body_budget : 0);
  auto& used = core_->body_bytes;
  auto now = used.load();
  do {
    if (now + bytes > limit) return false;
  } while (!used.compare_exchange_weak(now, now + bytes));
  reserved_ += bytes;
  return true;
}

void Session::release_budget() {
  if (reserved_) core_->body_bytes.fetch_sub(reserved_);
  reserved_ = 0;
}

void Session::reply(std::shared_ptr<Response> res) {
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
void Session::reply_and_close(std::shared_ptr<Response> res) {
  keep_alive_ = false;
  reply(std::move(res));
}

// Frees the request read so far and its buffer.
void Session::release_request() {
  release_budget();
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

// Ends the sending side, then reads (and drops) what the peer still sends for a moment, so
// that it can read the answer before the connection closes.
void Session::linger_close() {
  if (closed_) return;
  release_request();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(2));
  discard();
}

void Session::discard() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->discarded_ += n;
    if (ec || self->discarded_ > 4 * 1024 * 1024) return self->shutdown();
    self->discard();
  });
}

void Session::shutdown() {
  if (closed_) return;
  closed_ = true;
  if (auto call = std::move(call_)) call->end();  // its answer can no longer be sent
  error_code ignored;
  ping_.cancel();
  write_deadline_.cancel();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  if (sub_) sub_->on_ready(nullptr);
}

namespace {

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

}  // namespace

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

}  // namespace shell::host_detail
