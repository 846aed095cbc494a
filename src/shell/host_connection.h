// The loopback host's connections, shared by its parts: host_connection.cpp reads request
// heads and bodies under deadlines, limits and the body budget and writes the replies;
// host_routes.cpp holds the checks (Host, Origin, token) and the routes (/ipc, /events as
// server-sent events or a WebSocket, assets); host.cpp starts and stops the host. A Session runs on its connection's own io
// context; Core is shared by every thread. Internal to the shell.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/call_signal.h"
#include "shell/events.h"
#include "shell/host.h"

namespace shell::host_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kWriteTimeout = std::chrono::seconds(30);
// One io thread per core, at least two.
inline int io_threads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }
constexpr std::size_t kBodyReadSize = 64 * 1024;

// A request body. One of known length is read into `text`, sized once; one without (chunked)
// is gathered in pieces, which the session joins into `text` once it is complete and the
// budget has room for both for a moment.
struct RequestBody {
  struct value_type {
    std::string text;
    std::vector<std::string> pieces;
    std::size_t gathered = 0;  // bytes in `pieces`
    // Moves the pieces into `text`, freeing each as soon as it is copied.
    void join() {
      text.reserve(text.size() + gathered);
      for (auto& piece : pieces) {
        text.append(piece);
        std::string().swap(piece);
      }
      pieces.clear();
      gathered = 0;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.text.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.text.reserve(static_cast<std::size_t>(*length));
      whole_ = true;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::string_view data(static_cast<const char*>(b.data()), b.size());
        n += data.size();
        if (whole_) {
          body_.text.append(data);
          continue;
        }
        auto& pieces = body_.pieces;
        while (!data.empty()) {
          if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
            // Pieces grow with the body, so a large one is a few hundred of them at most.
            pieces.emplace_back().reserve(std::clamp<std::size_t>(body_.gathered / 8, 64 * 1024, 8 * 1024 * 1024));
          }
          auto& piece = pieces.back();
          const auto take = std::min(data.size(), piece.capacity() - piece.size());
          piece.append(data.substr(0, take));
          body_.gathered += take;
          data.remove_prefix(take);
        }
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    bool whole_ = false;
  };
};

using Request = http::request<RequestBody>;
using Response = http::response<http::string_body>;

std::shared_ptr<Response> make_response(unsigned version, int status, std::string content_type, std::string body);
std::shared_ptr<Response> plain(unsigned version, int status, std::string_view text);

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
  ~Session();

  void start();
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
  // Connection (host_connection.cpp): heads and bodies under deadlines, limits and budget.
  void read_head();
  void on_head(error_code ec);
  void read_body();
  void read_body_piece();
  void body_done();
  bool reserve_budget(std::uint64_t bytes, bool small);
  void release_budget();
  void reply(std::shared_ptr<Response> res);
  void reply_and_close(std::shared_ptr<Response> res);
  void release_request();
  void linger_close();
  void discard();
  void shutdown();

  // Checks and routes (host_routes.cpp).
  std::shared_ptr<Response> gate(const Request& req);
  void route();
  void ipc(std::string_view encoded_name);
  void answer_call(std::shared_ptr<Response> res);
  void watch_call();
  void asset(std::string_view path, bool head);

  // Event stream (host_routes.cpp): server-sent events, or one text message per event on a
  // WebSocket.
  bool subscribe();
  void events();
  void event_socket();
  void read_socket();
  void send_message();
  void close_socket();
  void append_chunk(std::string_view data);
  void watch_peer();
  void arm_ping();
  void drain();
  void arm_write_deadline();
  void write_out();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{64 * 1024 + kBodyReadSize};
  std::optional<http::request_parser<RequestBody>> parser_;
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

  // The /ipc call waiting for its answer, and the read that notices its caller leaving.
  std::shared_ptr<CallSignal> call_;
  bool watching_ = false;
  std::shared_ptr<Response> answer_;  // held until the watching read has ended

  std::shared_ptr<EventHub::Subscription> sub_;
  std::optional<websocket::stream<beast::tcp_stream&, false>> ws_;  // on stream_, after the upgrade
  beast::flat_buffer ws_in_;
  std::deque<std::string> messages_;  // waiting for the WebSocket
  asio::steady_timer ping_;
  asio::steady_timer write_deadline_;
  std::string out_, sending_;
  bool writing_ = false, more_ = false, ending_ = false;
  std::array<char, 512> scratch_;
  std::size_t discarded_ = 0;
};

// Accepts connections one after another on the host's contexts, within its connection cap.
void accept_next(const std::shared_ptr<Core>& core);
// As many connections as the option allows and the descriptor limit leaves room for.
std::size_t connection_cap(std::size_t wanted);

}  // namespace shell::host_detail
