// The command channel through the real loopback host: rejection texts, concurrency, events
// and the token, Host and Origin checks.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "codec/json.h"
#include "runs/progress_events.h"
#include "shell/call_signal.h"
#include "shell/dispatcher.h"
#include "shell/host.h"
#include "shell/host_connection.h"
#include "support/host_client.h"

using namespace std::chrono_literals;
using test_support::EventReader;
using test_support::HostClient;

namespace {

// Until `done` holds, for at most `wait`.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds wait = 5s) {
  for (auto until = std::chrono::steady_clock::now() + wait; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Thing {
  int value = 7;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.add("probe", shell::Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
      auto filter = TRY(in.arg<codec::Json>("filter"));
      auto limit = TRY(in.arg<std::int32_t>("limit"));
      auto offset = TRY(in.arg<std::optional<std::int64_t>>("offset"));
      return codec::Json{{"filter", filter}, {"limit", limit}, {"offset", offset ? codec::Json(*offset) : nullptr}};
    });
    d.add("needs_state", shell::Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
      auto thing = TRY(in.state<Thing>());
      auto name = TRY(in.arg<std::string>("name"));
      return codec::Json(name + std::to_string(thing->value));
    });
    d.add("slow_echo", shell::Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
      auto v = TRY(in.arg<std::int64_t>("v"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + v % 7 * 5));
      return codec::Json(v);
    });
    d.add("emit", shell::Mode::Task, [](shell::Invocation& in) -> kv::Result<codec::Json> {
      in.app().emit("test:ping", codec::Json{{"n", 1}});
      return codec::Json(nullptr);
    });
    d.add("throws", shell::Mode::Task, [](shell::Invocation&) -> kv::Result<codec::Json> {
      throw std::runtime_error("boom");
    });
    d.add("now", shell::Mode::Immediate, [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(1); });
    auto h = shell::Host::start(d, app, {0, "test-token"});
    ASSERT_TRUE(h) << h.error().text;
    host = std::move(*h);
    client = std::make_unique<HostClient>(host->port(), "test-token");
  }

  shell::App app{4};
  shell::Dispatcher d{app};
  std::unique_ptr<shell::Host> host;
  std::unique_ptr<HostClient> client;
};

TEST_F(HostTest, RejectionTexts) {
  struct Case {
    std::string command, body;
    int status;
    std::string reply;
  } cases[] = {
      {"probe", R"({"filter":{},"limit":5})", 200, R"({"filter":{},"limit":5,"offset":null})"},
      {"probe", R"({"filter":{},"limit":5,"offset":9,"extra":[1,2]})", 200, R"({"filter":{},"limit":5,"offset":9})"},
      {"probe", R"({"limit":1,"filter":{"a":1},"filter":{"a":2}})", 200, R"({"filter":{"a":2},"limit":1,"offset":null})"},
      {"Probe", "{}", 400, R"("Command Probe not found")"},
      {"probe ", "{}", 400, R"("Command probe  not found")"},
      {"probe", "{}", 400, R"("invalid args `filter` for command `probe`: command probe missing required key filter")"},
      {"probe", R"({"filter":{}})", 400, R"("invalid args `limit` for command `probe`: command probe missing required key limit")"},
      {"probe", R"({"filter":{},"limit":"10"})", 400,
       R"("invalid args `limit` for command `probe`: invalid type: string \"10\", expected i32")"},
      {"probe", R"({"filter":{},"limit":2.5})", 400,
       R"("invalid args `limit` for command `probe`: invalid type: floating point `2.5`, expected i32")"},
      {"now", "", 200, "1"},
      {"throws", "{}", 400, R"("Command throws failed: boom")"},
  };
  for (const auto& c : cases) {
    auto r = client->call(c.command == "probe " ? "probe%20" : c.command, c.body);
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.command << " " << c.body;
  }
}

TEST_F(HostTest, MalformedArgumentsGetAClearTextAndTheHostKeepsServing) {
  std::string deep(5000, '[');
  for (const std::string& body : {std::string("{\"filter\":"), std::string("not json"), deep}) {
    auto r = client->call("probe", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("invalid args for command `probe`"), std::string::npos) << r.body;
  }
  EXPECT_EQ(client->call("now").status, 200);
}

TEST_F(HostTest, StateIsRefusedUntilManaged) {
  auto before = client->call("needs_state", R"({"name":"x"})");
  EXPECT_EQ(before.body,
            R"("state not managed for field `state` on command `needs_state`. You must call `.manage()` before using this command")");
  app.manage(std::make_shared<Thing>());
  EXPECT_EQ(client->call("needs_state", R"({"name":"x"})").body, R"("x7")");
}

TEST_F(HostTest, ConcurrentCallsEachGetTheirOwnReply) {
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 32; ++i)
    replies.push_back(std::async(std::launch::async, [this, i] {
      auto r = client->call("slow_echo", "{\"v\":" + std::to_string(i) + "}");
      return r.status == 200 ? r.body : "status " + std::to_string(r.status) + " " + r.body;
    }));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(replies[i].get(), std::to_string(i)) << i;
}

TEST_F(HostTest, EventsReachEveryConnectedPage) {
  EventReader a(host->port(), "test-token"), b(host->port(), "test-token");
  ASSERT_TRUE(a.wait_connected(5s));
  ASSERT_TRUE(b.wait_connected(5s));
  ASSERT_TRUE(poll_until([&] { return app.events().subscribers() >= 2; }));
  ASSERT_EQ(client->call("emit").status, 200);
  for (auto* r : {&a, &b}) {
    auto ev = r->wait_for("test:ping", 5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, R"({"n":1})");
  }
}

TEST_F(HostTest, AccessChecks) {
  const std::string own = "127.0.0.1:" + std::to_string(host->port());
  const std::string bearer = "Bearer test-token";
  struct Case {
    std::string label;
    std::string method, path;
    std::multimap<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"no token", "POST", "/ipc/now", {}, 401},
      {"wrong token", "POST", "/ipc/now", {{"Authorization", "Bearer nope"}}, 401},
      {"token prefix", "POST", "/ipc/now", {{"Authorization", "Bearer test-toke"}}, 401},
      {"bearer", "POST", "/ipc/now", {{"Authorization", bearer}}, 200},
      {"cookie", "POST", "/ipc/now", {{"Cookie", "theme=x; kv_token=test-token"}}, 200},
      {"rebinding host", "POST", "/ipc/now", {{"Authorization", bearer}, {"Host", "evil.example:" + std::to_string(host->port())}}, 403},
      {"other port", "POST", "/ipc/now", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 403},
      {"localhost host", "POST", "/ipc/now", {{"Authorization", bearer}, {"Host", "localhost:" + std::to_string(host->port())}}, 200},
      {"foreign origin", "POST", "/ipc/now", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"own origin", "POST", "/ipc/now", {{"Authorization", bearer}, {"Origin", "http://" + own}}, 200},
      {"events without token", "GET", "/events", {}, 401},
      {"page without token", "GET", "/", {}, 401},
      {"wrong token link", "GET", "/?token=nope", {}, 401},
  };
  for (const auto& c : cases) {
    auto r = client->raw(c.method, c.path, "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

TEST_F(HostTest, TokenLinkSetsAStrictCookieAndLeavesTheAddress) {
  httplib::Client cli("127.0.0.1", host->port());
  auto r = cli.Get("/?token=test-token");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  auto cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("kv_token=test-token"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
}

// A loopback connection that sends what it is given and tells whether the host has answered
// or closed it.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Ends this side's sending; the host may still answer.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // True when the host has closed the connection within `wait`.
  bool ended(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return true;
  }
  // What the host sent within `wait`.
  std::string receive(std::chrono::milliseconds wait) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    char buf[4096];
    while (fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
  }
  // What the host sent until `end` appears, or within `wait`.
  std::string receive_until(std::string_view end, std::chrono::milliseconds wait) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (fd_ >= 0 && out.find(end) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// A command that watches its caller learns when the call's connection closes before the
// answer; a caller that only ends its sending learns it too and still gets the answer; a
// caller that stays gets its answer, and a request it sent early is answered after.
TEST(HostCalls, ACallSeesItsConnectionClose) {
  shell::App app{2};
  shell::Dispatcher d{app};
  std::atomic<int> started{0}, left{0}, stayed{0};
  d.add("wait_for_caller", shell::Mode::Task, [&](shell::Invocation& in) -> kv::Result<codec::Json> {
    auto wait = TRY(in.arg<std::int64_t>("wait_ms"));
    auto call = in.caller();
    if (!call) return kv::fail("no call signal");
    auto gone = std::make_shared<std::promise<void>>();
    auto id = call->on_end([gone] { gone->set_value(); });
    ++started;
    const bool went = gone->get_future().wait_for(std::chrono::milliseconds(wait)) == std::future_status::ready;
    call->forget(id);
    ++(went ? left : stayed);
    return codec::Json(went ? "left" : "stayed");
  });
  d.add("now", shell::Mode::Immediate, [](shell::Invocation& in) -> kv::Result<codec::Json> {
    return codec::Json(in.caller() != nullptr);
  });
  auto started_host = shell::Host::start(d, app, {0, "test-token"});
  ASSERT_TRUE(started_host) << started_host.error().text;
  auto& host = **started_host;
  const std::string head = "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                           "\r\nAuthorization: Bearer test-token\r\nContent-Length: {}\r\n\r\n{}";
  auto request = [&](std::string_view name, std::string_view body) {
    return fmt::format(fmt::runtime(head), name, body.size(), body);
  };

  {
    Conn conn(host.port());
    conn.send(request("wait_for_caller", R"({"wait_ms":10000})"));
    ASSERT_TRUE(poll_until([&] { return started == 1; }));
  }
  EXPECT_TRUE(poll_until([&] { return left == 1; }));

  {
    Conn conn(host.port());
    conn.send(request("wait_for_caller", R"({"wait_ms":10000})"));
    ASSERT_TRUE(poll_until([&] { return started == 2; }));
    conn.half_close();
    auto answer = conn.receive_until("\r\n\r\n\"left\"", 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n\"left\"")) << answer;
    EXPECT_TRUE(conn.ended(5s)) << "the connection stays open after the answer";
    EXPECT_EQ(left.load(), 2);
  }

  Conn conn(host.port());
  conn.send(request("wait_for_caller", R"({"wait_ms":300})") + request("now", "{}"));
  auto answers = conn.receive_until("\r\n\r\ntrue", 5s);
  EXPECT_NE(answers.find("\r\n\r\n\"stayed\"HTTP/1.1 200 OK"), std::string::npos) << answers;
  EXPECT_EQ(stayed.load(), 1);
  EXPECT_EQ(left.load(), 2);
}

// A host with the command "now" and the limits a test gives, and the calls the tests send it.
class HostLimits : public ::testing::Test {
 protected:
  void start(shell::HostOptions options) {
    d.add("now", shell::Mode::Immediate, [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json(1); });
    options.token = "test-token";
    auto started = shell::Host::start(d, app, options);
    ASSERT_TRUE(started) << started.error().text;
    host = std::move(*started);
    head = "POST /ipc/now HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
           "\r\nAuthorization: Bearer test-token\r\n";
  }
  // A JSON text of `n` bytes (at least 2).
  static std::string body_of(std::size_t n) {
    return n < 8 ? "{}" + std::string(n - 2, ' ') : "{\"p\":\"" + std::string(n - 8, 'x') + "\"}";
  }
  // The head of a call whose body has `n` bytes.
  std::string with_length(std::size_t n) const { return head + "Content-Length: " + std::to_string(n) + "\r\n\r\n"; }
  // A whole call with a body of `n` bytes, with its length or in one chunk.
  std::string padded(std::size_t n) const { return with_length(n) + body_of(n); }
  std::string chunked(std::size_t n) const {
    return head + fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n, body_of(n));
  }
  // The start of the status line answering `request` on a connection of its own.
  std::string status(std::string_view request) {
    Conn conn(host->port());
    conn.send(request);
    return conn.receive(5s).substr(0, 12);
  }
  // Whether the bodies being read come to hold `bytes` of the budget within a few seconds.
  bool holds(std::uint64_t bytes) {
    if (poll_until([&] { return host->body_bytes_held() == bytes; })) return true;
    ADD_FAILURE() << "the bodies hold " << host->body_bytes_held() << " bytes, not " << bytes;
    return false;
  }

  shell::App app{2};
  shell::Dispatcher d{app};
  std::unique_ptr<shell::Host> host;
  std::string head;
};

// At the connection cap a new connection pushes out the oldest one that never showed the token,
// each such connection only once; an event stream beyond the cap is answered 503.
TEST_F(HostLimits, AFullHostEndsTheOldestConnectionsWithoutTheTokenAndCapsEventStreams) {
  shell::HostOptions options;
  options.max_connections = 4;
  options.max_event_streams = 1;
  start(options);

  std::vector<std::unique_ptr<Conn>> quiet;
  for (int i = 0; i < 12; ++i) quiet.push_back(std::make_unique<Conn>(host->port()));
  // The eight oldest were pushed out, one by each newer one; the four newest stay.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(quiet[i]->ended(5s)) << "connection " << i;
  for (int i = 8; i < 12; ++i) EXPECT_FALSE(quiet[i]->ended(100ms)) << "connection " << i;
  // A page with the token still gets in.
  EXPECT_EQ(HostClient(host->port(), "test-token").call("now").status, 200);
  EXPECT_TRUE(quiet[8]->ended(5s));

  quiet.clear();
  EventReader first(host->port(), "test-token");
  ASSERT_TRUE(first.wait_connected(5s));
  Conn second(host->port());
  second.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
              "\r\nAuthorization: Bearer test-token\r\n\r\n");
  EXPECT_TRUE(second.receive(5s).starts_with("HTTP/1.1 503"));
}

// A field that decides the gate sent twice is a bad request, whichever copy would pass.
TEST_F(HostTest, RepeatedHostOriginOrAuthorizationIsABadRequest) {
  const std::string own = "127.0.0.1:" + std::to_string(host->port());
  const std::string host_ok = "Host: " + own + "\r\n", auth_ok = "Authorization: Bearer test-token\r\n";
  struct Case {
    std::string label, fields, status;
  } cases[] = {
      {"single fields", host_ok + auth_ok, "HTTP/1.1 200"},
      {"two hosts, good first", host_ok + "Host: evil.example\r\n" + auth_ok, "HTTP/1.1 400"},
      {"two hosts, good last", "Host: evil.example\r\n" + host_ok + auth_ok, "HTTP/1.1 400"},
      {"two equal hosts", host_ok + host_ok + auth_ok, "HTTP/1.1 400"},
      {"two origins", host_ok + "Origin: http://" + own + "\r\nOrigin: http://evil.example\r\n" + auth_ok, "HTTP/1.1 400"},
      {"two authorizations", host_ok + auth_ok + "Authorization: Bearer nope\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Conn conn(host->port());
    conn.send("POST /ipc/now HTTP/1.1\r\n" + c.fields + "Content-Length: 2\r\n\r\n{}");
    auto answer = conn.receive(5s);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.label << ": " << answer.substr(0, 40);
  }
}

// The scope a page states for a call reaches the command as sent, on an immediate and on a task
// command; a call without one has none, and the field sent twice is a bad request.
TEST_F(HostTest, TheScopeAPageStatesReachesTheCommandAsSent) {
  auto scope_of = [](shell::Invocation& in) -> kv::Result<codec::Json> {
    return in.scope() ? codec::Json(*in.scope()) : codec::Json(nullptr);
  };
  d.add("scope_now", shell::Mode::Immediate, scope_of);
  d.add("scope_later", shell::Mode::Task, scope_of);
  const std::string fields = "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\nAuthorization: Bearer test-token\r\n";
  struct Case {
    std::string command, scope_fields, answer;
  } cases[] = {
      {"scope_now", "X-Kestrelvane-Scope: 3f2b9c1e-0000-4000-8000-00000000000a\r\n", "\"3f2b9c1e-0000-4000-8000-00000000000a\""},
      {"scope_later", "x-kestrelvane-scope: tenant one\r\n", "\"tenant one\""},
      {"scope_later", "X-Kestrelvane-Scope: \r\n", "\"\""},
      {"scope_later", "", "null"},
      {"scope_now", "X-Kestrelvane-Scope: a\r\nX-Kestrelvane-Scope: b\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " with " + c.scope_fields);
    Conn conn(host->port());
    conn.send("POST /ipc/" + c.command + " HTTP/1.1\r\n" + fields + c.scope_fields + "Content-Length: 2\r\n\r\n{}");
    auto answer = conn.receive_until(c.answer.empty() ? std::string("field") : "\r\n\r\n" + c.answer, 5s);
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
      EXPECT_NE(answer.find("more than one X-Kestrelvane-Scope field"), std::string::npos) << answer;
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << answer;
  }
}

// Bodies share one budget: a body that would pass it is answered 503 while the others are
// read (a small one is always taken), and fits again once they are answered; a body slower
// than the minimum rate is ended.
TEST_F(HostLimits, RequestBodiesShareABudgetAndMustKeepAMinimumRate) {
  shell::HostOptions options;
  options.body_limit = 1000;
  options.body_budget = 1500;
  options.small_body = 100;
  options.body_grace = std::chrono::milliseconds(300);
  options.min_body_rate = 1000;
  start(options);
  const std::string body = body_of(800);

  Conn first(host->port());
  first.send(with_length(body.size()) + body.substr(0, 10));
  ASSERT_TRUE(holds(800));
  EXPECT_EQ(status(with_length(body.size()) + body), "HTTP/1.1 503") << "a second body past the budget";
  EXPECT_EQ(status(head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 503")
      << "a chunked body counts as the whole limit";
  EXPECT_EQ(status(padded(700)), "HTTP/1.1 200") << "a body within what is left";
  // A second body being read takes all that is left; small bodies are still taken.
  Conn second(host->port());
  second.send(with_length(700) + body.substr(0, 10));
  ASSERT_TRUE(holds(1500));
  const struct {
    const char* label;
    std::string request, status;
  } cases[] = {
      {"a body past the full budget", padded(200), "HTTP/1.1 503"},
      {"a small body past the full budget", padded(100), "HTTP/1.1 200"},
      {"two bytes past the full budget", padded(2), "HTTP/1.1 200"},
      {"a body just over the small size", padded(101), "HTTP/1.1 503"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.request), c.status) << c.label;
  EXPECT_TRUE(second.ended(5s));
  // The first body stalls: the connection is ended and its share is free again.
  EXPECT_TRUE(first.ended(5s));
  EXPECT_TRUE(holds(0));
  // A body that trickles in below the rate is answered 408.
  Conn slow(host->port());
  slow.send(with_length(body.size()));
  for (int i = 0; i < 30; ++i) {
    slow.send(body.substr(i, 1));
    std::this_thread::sleep_for(100ms);  // the pace under test, 10 bytes a second
  }
  auto refused = slow.receive(5s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 408")) << refused.substr(0, 60);
  EXPECT_EQ(status(with_length(body.size()) + body), "HTTP/1.1 200");
}

// With the default sizes: while one large body holds the whole budget, a call of up to 1 MiB
// is still answered.
TEST_F(HostLimits, CallsUpToAMebibyteAreAnsweredWhileTheBudgetIsFull) {
  shell::HostOptions options;
  options.body_budget = 3 * 1024 * 1024;
  start(options);
  Conn large(host->port());
  large.send(with_length(options.body_budget) + "{\"p\":\"");
  ASSERT_TRUE(holds(options.body_budget));
  const struct {
    std::size_t size;
    std::string status;
  } cases[] = {{2, "HTTP/1.1 200"}, {1024 * 1024, "HTTP/1.1 200"}, {1024 * 1024 + 1, "HTTP/1.1 503"}};
  for (const auto& c : cases) EXPECT_EQ(status(padded(c.size)), c.status) << c.size;
}

// Joining a chunked body holds it twice for a moment: what that passes of the body's share (the
// body limit) is taken from the budget too, and refused (503) when the budget has no room.
TEST_F(HostLimits, JoiningAChunkedBodyCountsInTheBudget) {
  shell::HostOptions options;
  options.body_limit = 1000;
  options.body_budget = 2000;
  options.small_body = 100;
  start(options);

  // A body of 800 bytes being read holds 800 of the 2000.
  auto holder = std::make_unique<Conn>(host->port());
  holder->send(with_length(800) + "{\"p\":\"");
  ASSERT_TRUE(holds(800));
  const struct {
    std::size_t size;
    std::string status;
  } cases[] = {
      {400, "HTTP/1.1 200"},  // joined within its share of 1000
      {600, "HTTP/1.1 200"},  // 200 more: 2000 in all
      {700, "HTTP/1.1 503"},  // 400 more: past the budget
  };
  for (const auto& c : cases) EXPECT_EQ(status(chunked(c.size)), c.status) << c.size;
  holder.reset();
  ASSERT_TRUE(holds(0));
  EXPECT_EQ(status(chunked(700)), "HTTP/1.1 200");
}

// Small bodies go past the full budget only by their own allowance; past it they are answered
// 503 as others are, until one of them is done.
TEST_F(HostLimits, SmallBodiesPastTheBudgetHaveABoundedAllowance) {
  shell::HostOptions options;
  options.body_limit = 1000;
  options.body_budget = 1000;
  options.small_body = 100;
  options.small_body_budget = 300;
  start(options);
  Conn large(host->port());
  large.send(with_length(1000) + "{\"p\":\"");
  std::vector<std::unique_ptr<Conn>> small;
  for (int i = 0; i < 3; ++i) {
    small.push_back(std::make_unique<Conn>(host->port()));
    small.back()->send(with_length(100) + "{\"p\":\"");
  }
  ASSERT_TRUE(holds(1300));
  for (auto& c : small) EXPECT_EQ(c->receive(100ms), "");  // still being read
  EXPECT_EQ(status(padded(100)), "HTTP/1.1 503");
  EXPECT_EQ(status(padded(2)), "HTTP/1.1 503");
  small.pop_back();
  ASSERT_TRUE(holds(1200));
  EXPECT_EQ(status(padded(2)), "HTTP/1.1 200");
}

// A body without a length is kept in pieces while it arrives and joined once, so the string
// the command gets is no larger than the body.
TEST_F(HostLimits, AChunkedBodyEndsInAStringOfItsOwnSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{4 * 1024 * 1024 + 1000}, std::size_t{9'000'000}}) {
    std::string body(size, 'c');
    for (std::size_t i = 0; i < size; i += 997) body[i] = static_cast<char>('a' + i % 26);
    std::string wire = "POST /ipc/now HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < size; at += 60'000) {
      auto piece = std::string_view(body).substr(at, 60'000);
      wire += fmt::format("{:x}\r\n", piece.size());
      wire.append(piece);
      wire += "\r\n";
    }
    wire += "0\r\n\r\n";
    boost::beast::http::request_parser<shell::host_detail::RequestBody> parser;
    parser.body_limit(256 * 1024 * 1024);
    parser.eager(true);
    boost::system::error_code ec;
    std::string_view rest = wire;
    while (!rest.empty() && !ec && !parser.is_done()) rest.remove_prefix(parser.put(boost::asio::buffer(rest.data(), rest.size()), ec));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done()) << size;
    auto& got = parser.get().body();
    EXPECT_EQ(got.gathered, size);
    got.join();
    EXPECT_TRUE(got.text == body) << size;
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_LE(got.text.capacity(), std::max<std::size_t>(size, 15)) << size;
  }
}

// The token link sends the browser to its own path, never to what a browser reads as another
// host.
TEST_F(HostTest, TheTokenLinkRedirectsOnlyWithinTheHost) {
  struct Case {
    std::string path, location;
  } cases[] = {
      {"/", "/"},
      {"/leads/", "/leads/"},
      {"/%5Cevil.test/", "/%5Cevil.test/"},
      {"//evil.test/", "/"},
      {"/\\evil.test/", "/"},
      {"/a\\b", "/"},
      {"/%0d%0aSet-Cookie:x", "/%0d%0aSet-Cookie:x"},
  };
  for (const auto& c : cases) {
    Conn conn(host->port());
    conn.send("GET " + c.path + "?token=test-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
              "\r\n\r\n");
    auto answer = conn.receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 303")) << c.path << ": " << answer.substr(0, 60);
    EXPECT_NE(answer.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.path << ": " << answer;
  }
}

// No answer of the host may be kept by a cache: the token link, the page it leads to and every
// other answer, refusals among them, say `Cache-Control: no-store` once.
TEST_F(HostTest, EveryAnswerForbidsCaching) {
  const std::string own = "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
  const std::string cookie = "Cookie: kv_token=test-token\r\n", bearer = "Authorization: Bearer test-token\r\n";
  struct Case {
    std::string label, request, status;
  } cases[] = {
      {"token link", "GET /?token=test-token HTTP/1.1\r\n" + own + "\r\n", "303"},
      {"token link to a path", "GET /leads/?token=test-token HTTP/1.1\r\n" + own + "\r\n", "303"},
      {"wrong token link", "GET /?token=nope HTTP/1.1\r\n" + own + "\r\n", "401"},
      {"page after the link", "GET / HTTP/1.1\r\n" + own + cookie + "\r\n", "200"},
      {"page of a path", "GET /leads/ HTTP/1.1\r\n" + own + cookie + "\r\n", "200"},
      {"page head", "HEAD / HTTP/1.1\r\n" + own + bearer + "\r\n", "200"},
      {"page without token", "GET / HTTP/1.1\r\n" + own + "\r\n", "401"},
      {"call", "POST /ipc/now HTTP/1.1\r\n" + own + bearer + "Content-Length: 2\r\n\r\n{}", "200"},
      {"refused call", "POST /ipc/nothing HTTP/1.1\r\n" + own + bearer + "Content-Length: 2\r\n\r\n{}", "400"},
      {"events", "GET /events HTTP/1.1\r\n" + own + bearer + "\r\n", "200"},
      {"other method", "DELETE / HTTP/1.1\r\n" + own + bearer + "\r\n", "404"},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n" + cookie + "\r\n", "403"},
      {"two hosts", "GET / HTTP/1.1\r\n" + own + own + cookie + "\r\n", "400"},
      {"huge head", "GET / HTTP/1.1\r\n" + own + "X-Pad: " + std::string(40 * 1024, 'p') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    Conn conn(host->port());
    conn.send(c.request);
    std::string head = conn.receive(5s);
    head = head.substr(0, head.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status)) << c.label << ": " << head.substr(0, 40);
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = lower.find("\r\ncache-control:");
    EXPECT_NE(at, std::string::npos) << c.label << ": " << head;
    EXPECT_EQ(lower.find("\r\ncache-control:", at + 1), std::string::npos) << c.label << ": " << head;
    if (at != std::string::npos) {
      EXPECT_EQ(head.substr(at + 2, head.find("\r\n", at + 2) - at - 2), "Cache-Control: no-store") << c.label;
    }
  }
}

// Arguments large enough to be read on a worker answer like small ones.
TEST_F(HostTest, LargeArgumentsAreAnsweredLikeSmallOnes) {
  const std::string text(300 * 1024, 'q');
  auto r = client->call("probe", codec::dump(codec::Json{{"filter", text}, {"limit", 3}}));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.body, codec::dump(codec::Json{{"filter", text}, {"limit", 3}, {"offset", nullptr}}));
}

TEST(EventHub, ABroadcastNeverWaitsForASlowPage) {
  shell::EventHub hub;
  auto stalled = hub.subscribe();
  auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    for (int i = 0; i < 20000; ++i) hub.broadcast("test:tick", std::to_string(i));
  });
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The page that never read was dropped instead of growing without bound.
  EXPECT_TRUE(stalled->closed());

  auto fresh = hub.subscribe();
  hub.broadcast("bad name", "1");
  hub.broadcast("", "1");
  hub.broadcast("enrichment:progress", "{}");
  auto frame = fresh->next(1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "event: enrichment:progress\ndata: {}\n\n");
  EXPECT_FALSE(fresh->next(0ms));
}

}  // namespace

namespace {

TEST_F(HostTest, ProgressEventsUseTheirOwnNamesAndBareCounts) {
  EventReader r(host->port(), "test-token");
  ASSERT_TRUE(r.wait_connected(5s));
  ASSERT_TRUE(poll_until([&] { return app.events().subscribers() >= 1; }));
  progress::emit_validation_rate_limited(app, 12);
  progress::emit_enrichment_progress(app, codec::Json{{"completed", 1}});
  auto limited = r.wait_for("validation:rate-limited", 5s);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->data, "12");
  ASSERT_TRUE(r.wait_for("enrichment:progress", 5s));
  for (const auto& e : r.events()) EXPECT_NE(e.name, "enrichment:rate-limited");
}

}  // namespace

namespace {

TEST(PluginGate, GrantedRefusedAndUnknown) {
  shell::App app{1};
  shell::Dispatcher d{app};
  d.add("plugin:process|restart", shell::Mode::Immediate,
        [](shell::Invocation&) -> kv::Result<codec::Json> { return codec::Json("restarting"); });
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"plugin:process|restart", R"("restarting")"},
      {"plugin:window|set_size", R"("Command plugin:window|set_size not allowed by ACL")"},
      {"plugin:window|start_dragging", R"("Command plugin:window|start_dragging not allowed by ACL")"},
      {"plugin:webview|navigate", R"("Command plugin:webview|navigate not allowed by ACL")"},
      {"plugin:shell|execute", R"("Command plugin:shell|execute not found")"},
      {"plugin:updater|check", R"("Command plugin:updater|check not found")"},  // granted, not offered yet
      {"plugin:window", R"("Command plugin:window not found")"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command, "{}").body, c.reply) << c.command;
}

}  // namespace

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A page's event socket: the WebSocket handshake at /events with the fields a test gives, and
// each step bounded in time.
class EventSocket {
 public:
  EventSocket(int port, std::multimap<std::string, std::string> fields) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec_);
    if (ec_) return;
    ws_.set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
      for (const auto& [name, value] : fields) req.set(name, value);
    }));
    ws_.async_handshake(answer_, "127.0.0.1:" + std::to_string(port), "/events", [this](beast::error_code ec) { ec_ = ec; });
    run(5s);
  }
  // The handshake's answer: 101 when the host took the WebSocket.
  unsigned status() const { return answer_.result_int(); }
  bool open() const { return !ec_ && status() == 101; }
  // The next message, or nothing once the socket ended or `wait` passed.
  std::optional<std::string> next(std::chrono::milliseconds wait = 5s) {
    beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      ec_ = ec;
      done = true;
    });
    run(wait);
    if (!done || ec_) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // True when the host ended the socket within `wait`, reading past any message before it.
  bool ended(std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until)
      if (!next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        return ec_ && ec_ != asio::error::operation_aborted;
    return false;
  }
  void send(const std::string& text) {
    ws_.async_write(asio::buffer(text), [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run(5s);
  }
  // The close code the host sent, if it sent one.
  std::uint16_t close_code() const { return ws_.reason().code; }

 private:
  // Runs the pending step for at most `wait`; one still pending then is cancelled.
  void run(std::chrono::milliseconds wait) {
    ioc_.restart();
    ioc_.run_for(wait);
    if (ioc_.stopped()) return;
    beast::get_lowest_layer(ws_).cancel();
    ioc_.restart();
    ioc_.run();
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  websocket::response_type answer_;
  beast::error_code ec_;
};

// The page's WebSocket passes the same checks as any request, and an Origin is required: a
// refused handshake gets the refusal and no upgrade.
TEST_F(HostTest, TheEventSocketPassesTheHostsChecks) {
  const std::string own = "127.0.0.1:" + std::to_string(host->port());
  const std::string named = "localhost:" + std::to_string(host->port());
  const std::pair<std::string, std::string> cookie{"Cookie", "kv_token=test-token"};
  struct Case {
    std::string label;
    std::multimap<std::string, std::string> fields;
    unsigned status;
  } cases[] = {
      {"cookie and own origin", {cookie, {"Origin", "http://" + own}}, 101},
      {"named host and origin", {cookie, {"Host", named}, {"Origin", "http://" + named}}, 101},
      {"bearer and own origin", {{"Authorization", "Bearer test-token"}, {"Origin", "http://" + own}}, 101},
      {"foreign origin", {cookie, {"Origin", "http://evil.example"}}, 403},
      {"origin of another port", {cookie, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"no origin", {cookie}, 403},
      {"foreign host", {cookie, {"Host", "evil.example:" + std::to_string(host->port())}, {"Origin", "http://" + own}}, 403},
      {"no token", {{"Origin", "http://" + own}}, 401},
      {"wrong token", {{"Cookie", "kv_token=nope"}, {"Origin", "http://" + own}}, 401},
  };
  for (const auto& c : cases) {
    EventSocket socket(host->port(), c.fields);
    EXPECT_EQ(socket.status(), c.status) << c.label;
    EXPECT_EQ(socket.open(), c.status == 101) << c.label;
  }
  EXPECT_EQ(app.events().subscribers(), 0u) << "a refused socket holds no subscription";
}

// Each event is one text message, its name and its JSON text on two lines, on every open socket.
TEST_F(HostTest, EventsReachEveryEventSocket) {
  const std::multimap<std::string, std::string> fields{{"Cookie", "kv_token=test-token"},
                                                       {"Origin", "http://127.0.0.1:" + std::to_string(host->port())}};
  EventSocket a(host->port(), fields), b(host->port(), fields);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  EventReader sse(host->port(), "test-token");
  ASSERT_TRUE(sse.wait_connected(5s));
  ASSERT_TRUE(poll_until([&] { return app.events().subscribers() >= 3; }));
  ASSERT_EQ(client->call("emit").status, 200);
  app.emit("test:text", codec::Json("two\nlines"));
  for (auto* s : {&a, &b}) {
    EXPECT_EQ(s->next(), "test:ping\n{\"n\":1}");
    EXPECT_EQ(s->next(), "test:text\n\"two\\nlines\"");
  }
  auto ev = sse.wait_for("test:ping", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"n":1})");
}

// The event sockets count among the host's event streams; a message from the page beyond a
// small cap ends its socket, a small one is dropped; stopping the host ends every socket.
TEST_F(HostLimits, EventSocketsAreBounded) {
  shell::HostOptions options;
  options.max_event_streams = 2;
  start(options);
  const std::multimap<std::string, std::string> fields{{"Cookie", "kv_token=test-token"},
                                                       {"Origin", "http://127.0.0.1:" + std::to_string(host->port())}};
  EventReader sse(host->port(), "test-token");
  ASSERT_TRUE(sse.wait_connected(5s));
  auto first = std::make_unique<EventSocket>(host->port(), fields);
  ASSERT_TRUE(first->open());
  EventSocket over(host->port(), fields);
  EXPECT_EQ(over.status(), 503u);
  EXPECT_FALSE(over.open());

  first->send("hello");
  app.emit("test:after", codec::Json(1));
  EXPECT_EQ(first->next(), "test:after\n1");
  first->send(std::string(4096, 'x'));
  EXPECT_TRUE(first->ended());
  EXPECT_EQ(first->close_code(), static_cast<std::uint16_t>(websocket::close_code::too_big));
  first.reset();
  // Its stream is free again once the host has let it go.
  ASSERT_TRUE(poll_until([&] { return app.events().subscribers() == 1; }));
  EventSocket again(host->port(), fields);
  ASSERT_TRUE(again.open());

  host->stop();
  EXPECT_TRUE(again.ended());
}

}  // namespace
