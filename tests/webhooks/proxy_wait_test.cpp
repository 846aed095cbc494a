// A delivery through a proxy that takes the whole body into its buffers at once and only then
// feeds the receiver: the delivery waits for the answer to the whole bound (the product's 10 s
// plus the body at 64 KiB a second), while a proxy that stops taking the body before its end is
// still cut 10 s after the last byte moved.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "home_fixture.h"
#include "support/loopback_link.h"

namespace {

using namespace home_fixture;

// Each connection's request is read whole as fast as its client sends it (or only its first
// `take_at_most` bytes, after which nothing more is read and nothing answered), then sent to
// 127.0.0.1:`target_port`, and the receiver's answer passed back once the receiver ends it.
class BufferingProxy {
 public:
  BufferingProxy(int target_port, std::size_t take_at_most = SIZE_MAX)
      : target_port_(target_port), take_at_most_(take_at_most) {
    listener_ = test_support::listen_on_loopback(16, port_);
    // Little room in the kernel for what is not read: a proxy that stops reading stops the body.
    const int room = 64 << 10;
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BufferingProxy() {
    stop_ = true;
    {
      std::lock_guard lock(m_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : handlers_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  BufferingProxy(const BufferingProxy&) = delete;
  BufferingProxy& operator=(const BufferingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // The bytes of requests read from clients, and when the last of them was read.
  std::size_t taken() const {
    std::lock_guard lock(m_);
    return taken_;
  }
  std::optional<Clock::time_point> taken_at() const {
    std::lock_guard lock(m_);
    return taken_at_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      track(client);
      handlers_.emplace_back([this, client] { serve(client); });
    }
  }
  void track(int fd) {
    std::lock_guard lock(m_);
    open_.insert(fd);
    if (stop_) ::shutdown(fd, SHUT_RDWR);
  }
  void close_fd(int fd) {
    std::lock_guard lock(m_);
    open_.erase(fd);
    ::close(fd);
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The request's whole length once its head is read (its Content-Length).
  static std::optional<std::size_t> request_length(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = request.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length:");
    const std::size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return head_end + 4 + body;
  }

  void serve(int client) {
    std::string request;
    std::optional<std::size_t> whole;
    char buf[64 << 10];
    while (!stop_ && (!whole || request.size() < *whole)) {
      if (request.size() >= take_at_most_) {
        std::this_thread::sleep_for(50ms);  // takes nothing more, answers nothing
        continue;
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::recv(client, buf, std::min(sizeof buf, take_at_most_ - request.size()), 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (!whole) whole = request_length(request);
      std::lock_guard lock(m_);
      taken_ += static_cast<std::size_t>(n);
      taken_at_ = Clock::now();
    }
    if (stop_ || !whole || request.size() < *whole) return close_fd(client);
    const int server = test_support::connect_to_loopback(target_port_);
    if (server < 0) return close_fd(client);
    track(server);
    if (send_all(server, request)) {
      std::string answer;
      for (ssize_t n; (n = ::recv(server, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      send_all(client, answer);
    }
    close_fd(server);
    close_fd(client);
  }

  int target_port_;
  std::size_t take_at_most_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::set<int> open_;
  std::size_t taken_ = 0;
  std::optional<Clock::time_point> taken_at_;
  std::vector<std::thread> handlers_;  // touched by the acceptor only until it is joined
  std::thread acceptor_;
};

// The webhook's status once its delivery has ended ("none" while it runs), read again until then
// or until `most` passed.
std::string outcome_of(const std::string& id, std::chrono::milliseconds most) {
  const auto until = Clock::now() + most;
  std::string status;
  while ((status = status_of(id)) == "none" && Clock::now() < until) std::this_thread::sleep_for(20ms);
  return status;
}

// Two 3 MB events, each to its own proxy, with the product's bounds. One receiver reads at
// 150 KB a second, 20 s for the body, and answers 204: the row reads "success" and the body
// arrived whole and signed. The other proxy stops reading after 1 MB: "failed", about 10 s
// after it last read, well before the whole bound (55 s for this body).
TEST_F(DeliveriesTest, AReceiverBehindAProxyThatTookTheBodyIsWaitedForUpToTheWholeBound) {
  constexpr std::size_t kBody = 3'000'000, kRate = 150'000, kTakenBeforeStop = 1'000'000;
  WebhookReceiver reading(WebhookReceiver::Mode::NoContent), behind_stop;
  ASSERT_EQ(reading.error() + behind_stop.error(), "");
  reading.set_read_rate(kRate);
  BufferingProxy buffering(reading.port()), stopping(behind_stop.port(), kTakenBeforeStop);
  const auto read_tenant = users_fixture::add_tenant(), stop_tenant = users_fixture::add_tenant();
  const auto read_id =
      hook(read_tenant, buffering.url(), "Proxied", encrypted_secret("proxied-secret"), R"(["lead_exported"])");
  const auto stop_id = hook(stop_tenant, stopping.url(), "Stopped", std::nullopt, R"(["lead_exported"])");
  auto h = home();
  testing::internal::CaptureStderr();
  queue(*h, read_tenant, data(1, kBody), 1, webhooks::WebhookEvent::LeadExported);
  queue(*h, stop_tenant, data(2, kBody), 1, webhooks::WebhookEvent::LeadExported);
  const auto stopped_status = outcome_of(stop_id, 60s);
  const auto stopped_at = Clock::now();
  const auto read_status = outcome_of(read_id, 120s);
  auto log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_status, "success") << log;
  EXPECT_EQ(log.find("Webhook Proxied failed"), std::string::npos) << log;
  ASSERT_EQ(reading.count(), 1u);
  const auto got = reading.requests()[0];
  EXPECT_EQ(Json::parse(got.body)["data"]["pad"].get<std::string>().size(), kBody);
  EXPECT_EQ(got.header("X-Webhook-Signature"), hmac_sha256("proxied-secret", got.body));
  // The premise: the receiver still read for longer than the 10 s bound after the proxy had
  // taken the whole body from the application.
  ASSERT_TRUE(buffering.taken_at());
  EXPECT_GT(got.at - *buffering.taken_at(), 10s);

  EXPECT_EQ(stopped_status, "failed");
  EXPECT_NE(log.find("Webhook Stopped failed: Request failed: Operation timed out: no byte moved for 10000 "
                     "milliseconds"),
            std::string::npos)
      << log;
  EXPECT_EQ(stopping.taken(), kTakenBeforeStop);
  EXPECT_EQ(behind_stop.count(), 0u);
  ASSERT_TRUE(stopping.taken_at());
  EXPECT_GE(stopped_at - *stopping.taken_at(), 9s);
  EXPECT_LT(stopped_at - *stopping.taken_at(), 30s);
}

// The counterpart with no proxy: a receiver that reads the whole 4 MB body in about a second and
// then never answers (it would after 12 s) holds the delivery to the bound in all, here 2 s plus
// the body at 512 KiB a second (9.6 s), not to 2 s after the body's end.
TEST_F(DeliveriesTest, AReceiverThatReadsTheBodyAndNeverAnswersEndsTheDeliveryAtTheWholeBound) {
  constexpr std::size_t kBody = 4'000'000, kFloor = 512 << 10;
  const auto whole = 2s + std::chrono::milliseconds(kBody * 1000 / kFloor);
  WebhookReceiver silent(WebhookReceiver::Mode::Hang);
  ASSERT_EQ(silent.error(), "");
  silent.set_read_rate(kBody);
  const auto tenant = users_fixture::add_tenant();
  const auto id = hook(tenant, silent.url(), "Silent");
  auto h = home({}, {.timeout = 2s, .min_rate = kFloor});
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  queue(*h, tenant, data(1, kBody), 1);
  const bool read = silent.wait_for(1, 30s);
  const auto status = outcome_of(id, whole + 20s);
  const auto took = Clock::now() - start;
  auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read) << "the receiver did not read the body";

  EXPECT_EQ(status, "failed");
  EXPECT_NE(log.find("Webhook Silent failed: Request failed: Operation timed out after"), std::string::npos) << log;
  EXPECT_GE(took, whole);
  EXPECT_LT(took, whole + 3s);  // the receiver would answer about 13 s after the start
}

}  // namespace
