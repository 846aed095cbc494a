/*
 * Binds the loopback listener, runs one thread for each io context and winds it all down again.
 * start() fills the shared Core and queues the first accept before it launches the threads, so
 * port, token and origins are set when a connection is handled. stop() posts the closing work to
 * the io threads, drops the work guards, waits up to a deadline and joins.
 */
#include "shell/host.h"

#include <fcntl.h>

#include <condition_variable>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/uuid.h"
#include "shell/host_connection.h"

namespace shell {

using namespace host_detail;

std::string random_token() { return core::random_hex(32); }

// `m` guards `running` and `stopping`. The threads reach this through a raw pointer, so they must
// be joined before it is destroyed.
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
  // With a descriptor limit of 1024, 256 stay spare and the default 4096 becomes 768.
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
  // Read back from the socket, since option 0 lets the system choose.
  core->port = core->acceptor.local_endpoint().port();
  core->host_ip = fmt::format("127.0.0.1:{}", core->port);
  core->host_name = fmt::format("localhost:{}", core->port);
  core->origin_ip = "http://" + core->host_ip;
  core->origin_name = "http://" + core->host_name;

  impl->core = core;
  // Without a guard, run() would return as soon as its context had nothing to do.
  for (auto& context : core->iocs) impl->work.emplace_back(context->get_executor());
  accept_next(core);
  const int threads = static_cast<int>(core->iocs.size());
  impl->running = threads;
  Impl* self = impl.get();
  for (int i = 0; i < threads; ++i)
    impl->threads.emplace_back([self, core, i] {
      // run() is entered again after an exception; a normal return ends the thread.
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

std::uint64_t Host::body_bytes_held() const { return impl_->core->body_bytes.load(); }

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
  // Posted before the guards go, so the contexts still have this to run. Sessions are closed
  // outside the lock because ~Session takes `m` too.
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
    // Past the deadline queued handlers are abandoned, but join() still waits for one already
    // running.
    if (!impl_->cv.wait_for(l, deadline, [&] { return impl_->running == 0; }))
      for (auto& context : core->iocs) context->stop();
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace shell
